// Scheduled builds: a thread of its own sleeps until the next firing of any
// configured schedule and starts an ordinary build of its branch (queue,
// limits and all), or skips it when the schedule asks for changes only and
// the branch's head is already built successfully.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/build_log.h"
#include "store/config.h"
#include "util/cron.h"
#include "util/result.h"
#include "util/time.h"
#include "util/time_zone.h"

namespace kilnyard {

class Builds;

class ScheduleRunner {
 public:
  // What the runner asks of the rest of the server; tests pass fakes.
  struct Hooks {
    // The current time.
    std::function<TimePoint()> now;
    // The commit at the head of a branch in the repository.
    std::function<Result<std::string>(const std::string& branch)> remote_head;
    // The commit of the branch's newest successful build, if any.
    std::function<std::optional<std::string>(const std::string& branch)> last_success;
    // Start a build of a branch: what came of it, for the log; an error
    // when no build was started.
    std::function<Result<std::string>(const std::string& branch)> start;
  };

  // `schedules` as DecodeConfig accepted them; an entry without a zone fires
  // in `local`. Nothing fires before Start.
  ScheduleRunner(const std::vector<Schedule>& schedules, const TimeZone& local, Hooks hooks);
  // Stops the thread.
  ~ScheduleRunner();
  ScheduleRunner(const ScheduleRunner&) = delete;
  ScheduleRunner& operator=(const ScheduleRunner&) = delete;

  // Run the thread (nothing to do without schedules). The first firing of
  // each entry is the first after now.
  void Start();
  // Read the clock again at once (a test that moved its clock).
  void Wake();
  // End the thread, after the firing in progress if any. Idempotent.
  void Stop();

  // One round of the thread, for tests that drive the clock themselves: fire
  // every entry due at `now` once (firings missed while the server slept or
  // was busy are not made up), and return when the next is due. An entry's
  // first round only sets its first firing.
  std::optional<TimePoint> RunDue(TimePoint now);

 private:
  struct Entry {
    Schedule schedule;
    CronExpr cron;
    TimeZone zone;
    std::optional<TimePoint> next;
    // Whether a first firing was ever set.
    bool started = false;
  };
  void fire(const Entry& entry);
  void loop();

  std::vector<Entry> m_entries;
  Hooks m_hooks;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  // Guarded by m_mutex.
  bool m_stopping = false;
  bool m_woken = false;
  std::thread m_thread;
};

// The hooks of the running server: the clock, `git ls-remote` of
// RepoLocator, the newest successful build in `log`, and Builds::Start as a
// trusted requester. The references outlive the hooks.
ScheduleRunner::Hooks ServerScheduleHooks(const Config& config, const BuildLog& log,
                                          Builds& builds);

}  // namespace kilnyard
