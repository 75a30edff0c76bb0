// Preparing a build from a branch (NewBuild), running it (Run) and removing
// its work directory (cleanup). A record in build_log is changed only under
// the build-log lock; checkouts, make and file moves run outside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/build.h"
#include "util/result.h"

namespace kilnyard {

// The make target every build runs, and the directory it must leave in the
// checkout root.
inline constexpr std::string_view k_artifacts_name = "kilnyard-artifacts";

// Prepare a build of `branch`: a work directory "build-" plus a random
// suffix in DataDir, RepoLocator cloned at `branch` into it (joined with
// RepoName), and a record with its commit, slug and paths. The record is not
// in the log yet. A failed clone leaves the work directory behind; a branch
// name that git could never accept ("-x", "a..b", a NUL) is refused before
// anything is created.
Result<std::shared_ptr<Build>> NewBuild(const std::string& branch);

// Run make in the checkout of `build` (already appended to build_log), copy
// its output live to standard output, move its artifacts to DataDir joined
// with the slug, record the outcome, save the log and remove (or keep) the
// work directory. Returns make's error, if any. Blocks until make ends.
Status Run(std::shared_ptr<Build> build);

// Remove the work directory of `build` (the parent of BuildPath) with
// everything in it. The caller must not hold the build-log lock.
Status cleanup(std::shared_ptr<Build> build);

}  // namespace kilnyard
