// Clone: the one place that talks to Git, through the git command-line client
// (so depth, submodules and the running user's SSH and credential set-up
// apply as they are). Also the redaction of passwords in repository locators.
#pragma once

#include <string>
#include <string_view>

#include "store/build.h"
#include "util/result.h"

namespace kilnyard {

// Clone `repo_url` into `dir` at `branch` (the remote's default branch when
// empty) with a history depth of 2 and submodules checked out to a nesting
// depth of 10, and describe HEAD's commit (hash, author, author time in UTC,
// full message). The error is git's own message, trimmed, with any password
// of `repo_url` replaced.
Result<Commit> Clone(const std::string& repo_url, const std::string& branch,
                     const std::string& dir);

// `locator` with the password of its user-info ("https://user:secret@host/")
// replaced by "xxxxx"; unchanged when it has none.
std::string RedactLocator(std::string_view locator);

// `text` with every appearance of the password in `locator` replaced by
// "xxxxx", whether written as in the locator or percent-decoded.
std::string RedactSecrets(std::string_view text, std::string_view locator);

}  // namespace kilnyard
