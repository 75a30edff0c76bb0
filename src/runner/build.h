// Preparing a build from a branch (NewBuild), running it (Run) and removing
// its work directory (cleanup). Records change only through the build log;
// checkouts, make and file moves run outside its lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/build_events.h"
#include "runner/live_output.h"
#include "runner/runner.h"
#include "store/build.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/result.h"

namespace kilnyard {

// The make target every build runs, and the directory it must leave in the
// checkout root.
inline constexpr std::string_view k_artifacts_name = "kilnyard-artifacts";

struct BuildSigning;

// What running builds needs: the settings, the log their records live in,
// the runner that executes make, and what signs and describes finished
// builds (none: no provenance). All outlive every build. `events`, when
// set, hears of every build's queueing, start and end.
struct BuildContext {
  const Config& config;
  BuildLog& log;
  Runner& runner;
  const BuildSigning* signing = nullptr;
  BuildEvents* events = nullptr;
};

// A build of a given commit of a branch, rather than of its head.
struct Pin {
  // 40 lowercase hex digits; anything else is refused before git sees it.
  std::string commit;
  // Copied to the record.
  std::optional<int64_t> rebuild_of;
  std::optional<int64_t> reproduction_of;
};

// Prepare a build of `branch` with `config`: a work directory "build-" plus a
// random suffix in DataDir, RepoLocator cloned at `branch` into it (joined
// with RepoName), and a record with its commit, slug and paths. The record is
// not in the log yet. A failed clone leaves the work directory behind; a
// branch name that git could never accept ("-x", "a..b", a NUL) is refused
// before anything is created. With a `pin`, its commit is checked out (the
// error is k_not_on_branch when the branch does not reach it), and the slug
// ends with the work directory's suffix, so that the artifacts of an
// earlier build of that commit stay as they are.
Result<Build> NewBuild(const Config& config, const std::string& branch,
                       const std::optional<Pin>& pin = {});

// Run make in the checkout of `build` (already appended to the log) through
// the context's runner, pass its output to `output` and live to standard
// output, move its artifacts to DataDir joined with the slug, record the
// outcome (the output as `output` keeps it), save the log and remove (or
// keep) the work directory. When `stop` is requested, make is stopped and
// the build ends with StatusCode -1 and the stop's reason as the last line
// of its output. `started`, when given, is called once the record holds its
// start time (time limits count from there). Returns make's error, if any.
// Blocks until make ends.
Status Run(const BuildContext& ctx, const std::shared_ptr<const Build>& build,
           const StopSignal& stop, LiveOutput& output,
           const std::function<void()>& started = nullptr);

// Which work directories EndUnstarted removes (when Cleanup is set): those of
// records made by this process, or only those that have the form NewBuild
// gives them, for records read from disk.
enum class WorkDirs { Any, OnlyOurs };

// End the builds `ids` that never ran (or whose run was lost) and have not
// ended: StatusCode -1, StoppedAt now, Duration when they had started, and
// `reason` as their output's line; one save. Then their work directories
// are removed or kept as after a run.
Status EndUnstarted(const BuildContext& ctx, const std::vector<int64_t>& ids,
                    std::string_view reason, WorkDirs work_dirs);

// Remove the work directory of `build` (the parent of BuildPath) with
// everything in it; nothing when BuildPath is empty.
Status cleanup(const Build& build);

}  // namespace kilnyard
