/*
 * Fires configured schedules from one background thread. The loop reads the clock, lets RunDue
 * fire what is due and work out the next times, then sleeps on a condition variable until the
 * soonest of them, a wake or a stop. The mutex guards just the two flags; the entries are used
 * without it, so RunDue must not be called while the thread runs. The outside world is reached
 * through hooks, which ServerScheduleHooks binds to the real clock, repository, log and build
 * starter.
 */
#include "runner/schedules.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "runner/builds.h"
#include "runner/repo.h"
#include "util/log.h"

namespace kilnyard {
namespace {

// The longest sleep between readings of the clock, so that a wall clock set
// forward or back is noticed within it.
constexpr auto k_max_sleep = std::chrono::minutes(1);

std::string describe(const Schedule& schedule) {
  return "schedule \"" + schedule.Cron + "\" of " + schedule.Branch + ": ";
}

std::string shortHash(const std::string& hash) { return hash.substr(0, 7); }

}  // namespace

ScheduleRunner::ScheduleRunner(const std::vector<Schedule>& schedules, const TimeZone& local,
                               Hooks hooks)
    : m_hooks(std::move(hooks)) {
  for (const Schedule& schedule : schedules) {
    // DecodeConfig accepted each entry: these only fail if the zone files
    // changed since.
    auto cron = CronExpr::Parse(schedule.Cron);
    if (!cron) {
      LogError(describe(schedule) + "dropped: " + cron.error());
      // A bad entry is left out by itself; the remaining schedules still run.
      continue;
    }
    TimeZone zone = local;
    if (!schedule.TZ.empty()) {
      auto loaded = TimeZone::Load(schedule.TZ);
      if (!loaded) {
        LogError(describe(schedule) + "dropped: " + loaded.error());
        continue;
      }
      zone = std::move(*loaded);
    }
    m_entries.push_back(Entry{schedule, *cron, std::move(zone), std::nullopt, false});
  }
}

ScheduleRunner::~ScheduleRunner() { Stop(); }

void ScheduleRunner::Start() {
  // A second call while the thread exists does nothing, because assigning over a joinable
  // std::thread would terminate the program.
  if (m_entries.empty() || m_thread.joinable()) return;
  m_thread = std::thread([this] { loop(); });
}

void ScheduleRunner::Wake() {
  {
    // Set under the mutex, so the wake cannot slip in between the loop's test of the flag and its
    // sleep.
    std::lock_guard lock(m_mutex);
    m_woken = true;
  }
  m_wake.notify_all();
}

void ScheduleRunner::Stop() {
  {
    std::lock_guard lock(m_mutex);
    // Never reset, so a thread started after this ends at once. The join below means that a hook,
    // which runs on that thread, must not call Stop.
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

std::optional<TimePoint> ScheduleRunner::RunDue(TimePoint now) {
  std::optional<TimePoint> soonest;
  for (Entry& entry : m_entries) {
    if (entry.next && *entry.next <= now) {
      fire(entry);
      // Clearing the time makes the block below reckon the next one from now, not from the missed
      // firing. An hourly entry due at 10:00 and seen at 13:30 fires once and is next due at
      // 14:00.
      entry.next.reset();
    }
    if (!entry.next) {
      const bool first = !entry.started;
      entry.started = true;
      // An expression with no further firing leaves this empty. The entry then never counts as due
      // and is asked again each round.
      entry.next = entry.cron.Next(now, entry.zone);
      // Once, so that the operator sees the zone and the time it makes.
      if (first) {
        LogInfo(describe(entry.schedule) + "first firing " +
                (entry.next ? FormatRFC3339(*entry.next) : std::string("never")) + " (" +
                entry.zone.Name() + ")");
      }
    }
    if (entry.next && (!soonest || *entry.next < *soonest)) soonest = entry.next;
  }
  return soonest;
}

void ScheduleRunner::fire(const Entry& entry) {
  const std::string what = describe(entry.schedule);
  const std::string& branch = entry.schedule.Branch;
  if (entry.schedule.OnlyIfChanged) {
    auto head = m_hooks.remote_head(branch);
    if (!head) {
      LogWarning(what + "skipped, the branch's head is unknown: " + head.error());
      return;
    }
    // A branch without a successful build has nothing to compare with and goes on to start one.
    if (auto built = m_hooks.last_success(branch); built && *built == *head) {
      LogInfo(what + "skipped, head " + shortHash(*head) + " is already built");
      return;
    }
  }
  // A failed start is logged and not retried; RunDue moves on to the entry's next time either way.
  auto started = m_hooks.start(branch);
  if (started) {
    LogInfo(what + *started);
  } else {
    LogWarning(what + "no build started: " + started.error());
  }
}

void ScheduleRunner::loop() {
  std::unique_lock lock(m_mutex);
  while (!m_stopping) {
    // Hooks may take long, for instance to clone, and Wake and Stop need the mutex meanwhile.
    lock.unlock();
    const TimePoint now = m_hooks.now();
    const std::optional<TimePoint> next = RunDue(now);
    lock.lock();
    if (m_stopping) break;
    // Woken during the round, so the clock may have moved since it was read: go round again
    // without sleeping.
    if (m_woken) {
      m_woken = false;
      continue;
    }
    // A firing 20 seconds away gives a sleep of 20 seconds; one five minutes away, or none, gives
    // one minute.
    const auto sleep = next ? std::min<Nanos>(*next - now, k_max_sleep) : Nanos(k_max_sleep);
    m_wake.wait_for(lock, sleep, [this] { return m_stopping || m_woken; });
    m_woken = false;
  }
}

namespace {

// Builds::Start to its end on this thread, which is no I/O thread: the
// clone runs on the preparation pool while this one waits. `io` outlives the
// start: the pool's thread may still be letting go of it after the result
// was handed over.
Result<std::string> startBuild(boost::asio::io_context& io, Builds& builds,
                               const std::string& branch) {
  // A context that has run out of work stays stopped, and without this the next run() would return
  // at once with nothing done.
  io.restart();
  std::optional<Builds::Started> result;
  boost::asio::co_spawn(io, builds.Start(branch, Requester::Trusted),
                        [&result](const std::exception_ptr& failed, Builds::Started started) {
                          if (!failed) result = std::move(started);
                        });
  // Returns when the coroutine has finished and its handler has run, so the handler's reference to
  // the local result stays valid. After an exception the result is still empty.
  io.run();
  if (!result) return Error{"the start failed"};
  using Outcome = Builds::Started::Outcome;
  switch (result->outcome) {
    case Outcome::Submitted:
      return "started build " + std::to_string(result->id);
    // Joining a build that already waits counts as success, so it is logged like a start.
    case Outcome::Joined:
      return "joined waiting build " + std::to_string(result->id);
    case Outcome::Busy:
      return Error{"no room to prepare a build now"};
    case Outcome::NotPrepared:
    case Outcome::NotOnBranch:
    case Outcome::NotFound:
    case Outcome::NotSaved:
    case Outcome::Refused:
      return Error{result->error};
  }
  return Error{"the start failed"};
}

}  // namespace

ScheduleRunner::Hooks ServerScheduleHooks(const Config& config, const BuildLog& log,
                                          Builds& builds) {
  ScheduleRunner::Hooks hooks;
  hooks.now = [] { return Now(); };
  hooks.remote_head = [&config](const std::string& branch) {
    return RemoteHead(config.RepoLocator, branch);
  };
  hooks.last_success = [&log](const std::string& branch) -> std::optional<std::string> {
    if (auto success = log.LatestSuccess(branch)) return success->Commit->Hash;
    return std::nullopt;
  };
  // The context sits behind a shared_ptr because std::function needs a copyable target and an
  // io_context cannot be copied. Copies of the hook share it, so two starts must not overlap; the
  // runner makes them one after another.
  hooks.start = [&builds, io = std::make_shared<boost::asio::io_context>()](
                    const std::string& branch) { return startBuild(*io, builds, branch); };
  return hooks;
}

}  // namespace kilnyard
