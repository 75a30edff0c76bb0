// Clone: the one place that talks to Git, through the git command-line client
// (so depth, submodules and the running user's SSH set-up apply as they
// are). Also the credentials of HTTP locators, which git gets through this
// program's askpass helper mode (never on disk nor in an environment), and
// their redaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/build.h"
#include "util/result.h"

namespace kilnyard {

// The error of Clone, exactly, when the commit asked for is not reachable
// from the branch's head.
inline constexpr std::string_view k_not_on_branch = "commit not on branch";

// Whether `text` is a full commit hash: 40 lowercase hex digits.
bool IsCommitHash(std::string_view text);

// Clone `repo_url` into `dir` at `branch` (the remote's default branch when
// empty) with a history depth of 2 and submodules checked out to a nesting
// depth of 10, and describe HEAD's commit (hash, author, author time in UTC,
// full message). With a `commit` (which must pass IsCommitHash), the
// branch's whole history is cloned and that commit checked out instead of
// the head, when the head reaches it; else the error is k_not_on_branch.
// Any other error is git's own message, trimmed, with any password of
// `repo_url` replaced.
Result<Commit> Clone(const std::string& repo_url, const std::string& branch, const std::string& dir,
                     const std::optional<std::string>& commit = {});

// The commit hash at the head of `branch` in `repo_url` (git ls-remote, with
// the same credentials and redaction as Clone); an error when the branch
// does not exist.
Result<std::string> RemoteHead(const std::string& repo_url, const std::string& branch);

// `locator` with the secret of its user-info replaced by "xxxxx": the
// password ("https://user:secret@host/"), or the user name of an HTTP
// locator that has no password ("https://token@host/"); unchanged when it has
// none.
std::string RedactLocator(std::string_view locator);

// `text` with every appearance of the secret in `locator` (as RedactLocator
// finds it) replaced by "xxxxx", whether written as in the locator or
// percent-decoded.
std::string RedactSecrets(std::string_view text, std::string_view locator);

// The askpass helper mode: when git runs this program (GIT_ASKPASS, set by
// Clone for an HTTP locator with credentials) with a prompt for the user
// name or password of the configured host, write the answer from the
// descriptor that Clone passed down to git and return the exit status.
// nullopt when the process was not started that way.
std::optional<int> AnswerGitPrompt(int argc, char** argv);

}  // namespace kilnyard
