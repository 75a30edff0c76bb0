// Artifact retention: which builds' artifact directories go (a pure plan
// over the records), and the janitor that carries a plan out after each
// build, hourly and when the disk runs short, off the I/O threads. The
// records stay; they are marked ArtifactsExpired.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runner/build_events.h"
#include "store/build.h"
#include "store/build_log.h"
#include "store/config.h"
#include "util/time.h"

namespace kilnyard {

// The limits of retention; 0 in either sets no limit of that kind.
struct RetentionLimits {
  // Builds, newest first (by ID), whose artifacts stay.
  int64_t keep_builds = 0;
  // Age (from CreatedAt) beyond which artifacts go.
  int64_t keep_days = 0;
};

RetentionLimits RetentionOf(const Config& config);

// What a janitor run removes: the builds whose records become
// ArtifactsExpired, in ID order, and their artifact directories (slugs,
// each once, joined with DataDir).
struct JanitorPlan {
  std::vector<int64_t> expire;
  std::vector<std::string> slugs;
};

// The plan for `builds` at `now` under `limits`. A build goes when it is
// outside either limit, unless it is queued or running, the newest success
// of its branch, or Kept. Builds of one commit may share a slug: a directory
// goes only when every build naming it goes (or has gone).
JanitorPlan PlanJanitor(const BuildList& builds, TimePoint now, const RetentionLimits& limits);

// Pinning build `id` (`kept`) so that its artifacts stay whatever the limits,
// or letting go of the pin. A pin comes too late once the artifacts expired.
// Saves the log: blocks.
enum class KeepOutcome { Done, NotFound, Expired, NotSaved };
KeepOutcome SetKept(BuildLog& log, int64_t id, bool kept);

// Bytes free to unprivileged users on the file system holding `path`;
// nullopt when it cannot be read.
std::optional<uint64_t> FreeDiskSpace(const std::string& path);

class Janitor final : public BuildEvents {
 public:
  // What the janitor reads from outside; tests pass fakes.
  struct Hooks {
    std::function<TimePoint()> now;
    // Bytes free under DataDir; nullopt when unknown (counted as enough).
    std::function<std::optional<uint64_t>()> free_space;
  };
  // With the real clock and statvfs on DataDir.
  static Hooks SystemHooks(const Config& config);

  // `config` and `log` outlive the janitor. Nothing runs before Start.
  Janitor(const Config& config, BuildLog& log, Hooks hooks);
  Janitor(const Config& config, BuildLog& log) : Janitor(config, log, SystemHooks(config)) {}
  ~Janitor() override;
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // One run, on the calling thread (it removes directory trees: never an
  // I/O thread): plan, mark the records, remove the directories no record
  // still needs. Runs never overlap. Returns what was expired.
  JanitorPlan Sweep();

  // Whether at least MinFreeDisk bytes are free under DataDir, after a run
  // at once when they were not. Blocks as Sweep does.
  bool EnsureSpace();

  // Run the thread: a run now, after every build's end, and hourly.
  void Start();
  // End the thread, after the run in progress. Idempotent.
  void Stop();

  void Queued(const std::shared_ptr<const Build>&) override {}
  void Started(const std::shared_ptr<const Build>&) override {}
  // Asks the thread for a run; returns at once.
  void Ended(const std::shared_ptr<const Build>& build) override;

 private:
  void loop();

  const Config& m_config;
  BuildLog& m_log;
  const Hooks m_hooks;
  // Held through a run.
  std::mutex m_sweeping;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Guarded by m_mutex.
  bool m_requested = false;
  bool m_stopping = false;
  std::thread m_thread;
};

// Tells each of its listeners, in order, of every event.
class BuildEventsFanOut final : public BuildEvents {
 public:
  explicit BuildEventsFanOut(std::vector<BuildEvents*> listeners)
      : m_listeners(std::move(listeners)) {}
  void Queued(const std::shared_ptr<const Build>& build) override {
    for (BuildEvents* l : m_listeners) l->Queued(build);
  }
  void Started(const std::shared_ptr<const Build>& build) override {
    for (BuildEvents* l : m_listeners) l->Started(build);
  }
  void Ended(const std::shared_ptr<const Build>& build) override {
    for (BuildEvents* l : m_listeners) l->Ended(build);
  }

 private:
  std::vector<BuildEvents*> m_listeners;
};

}  // namespace kilnyard
