/*
 * Prints what the janitor's plan would remove, without carrying it out. The configuration is
 * decoded over a private copy, the build log it points to is loaded, and PlanJanitor works from
 * the log's outlines, the current time and the retention limits. An unreadable configuration file,
 * including a missing one, is an error with status 1, whereas a missing database is a normal empty
 * result.
 */
#include "cli/janitor.h"

#include "runner/janitor.h"
#include "store/build_log.h"
#include "util/fs.h"
#include "util/paths.h"
#include "util/time.h"

namespace kilnyard {

int RunJanitorDryRun(Config config, std::ostream& out, std::ostream& err) {
  Result<std::string> text = ReadFile(config.ConfigPath);
  if (!text) {
    err << "kilnyard janitor: " << text.error() << "\n";
    return 1;
  }
  if (Status decoded = DecodeConfig(*text, config); !decoded) {
    err << "kilnyard janitor: " << config.ConfigPath << ": " << decoded.error() << "\n";
    return 1;
  }
  BuildLog log(config);
  // Load would create a missing database: without one there is nothing to
  // remove, and a dry run writes nothing.
  if (!Exists(log.DatabasePath())) {
    out << "no builds in " << config.DataDir << ": nothing would go\n";
    return 0;
  }
  if (Status loaded = log.Load(); !loaded) {
    err << "kilnyard janitor: " << loaded.error() << "\n";
    return 1;
  }
  const RetentionLimits limits = RetentionOf(config);
  const JanitorPlan plan = PlanJanitor(log.Outlines(), Now(), limits);
  out << "KeepArtifacts " << limits.keep_builds << ", KeepArtifactDays " << limits.keep_days
      << "\n";
  for (int64_t id : plan.expire) {
    // The ids in the plan come from this log's own outlines, and the log is not changed in
    // between.
    const std::shared_ptr<const Build> build = log.Get(id);
    out << "would expire build " << id << " (" << build->Branch << ", created "
        << FormatShortTime(build->CreatedAt) << ")\n";
  }
  for (const std::string& slug : plan.slugs) {
    out << "would remove " << JoinPath(config.DataDir, slug) << "\n";
  }
  if (plan.expire.empty()) out << "nothing would go\n";
  return 0;
}

}  // namespace kilnyard
