// Preparing a build from a branch (NewBuild), running it (Run) and removing
// its work directory (cleanup). Records change only through the build log;
// checkouts, make and file moves run outside its lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runner/runner.h"
#include "store/build.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/result.h"

namespace kilnyard {

// The make target every build runs, and the directory it must leave in the
// checkout root.
inline constexpr std::string_view k_artifacts_name = "kilnyard-artifacts";

// What running builds needs: the settings, the log their records live in,
// and the runner that executes make. All outlive every build.
struct BuildContext {
  const Config& config;
  BuildLog& log;
  Runner& runner;
};

// Prepare a build of `branch` with `config`: a work directory "build-" plus a
// random suffix in DataDir, RepoLocator cloned at `branch` into it (joined
// with RepoName), and a record with its commit, slug and paths. The record is
// not in the log yet. A failed clone leaves the work directory behind; a
// branch name that git could never accept ("-x", "a..b", a NUL) is refused
// before anything is created.
Result<Build> NewBuild(const Config& config, const std::string& branch);

// Run make in the checkout of `build` (already appended to the log) through
// the context's runner, copy its output live to standard output, move its
// artifacts to DataDir joined with the slug, record the outcome, save the log
// and remove (or keep) the work directory. `stop` ends make early. Returns
// make's error, if any. Blocks until make ends.
Status Run(const BuildContext& ctx, const std::shared_ptr<const Build>& build,
           const StopSignal& stop);

// Remove the work directory of `build` (the parent of BuildPath) with
// everything in it.
Status cleanup(const Build& build);

}  // namespace kilnyard
