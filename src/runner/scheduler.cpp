/*
 * Carries each build from a reserved place to its finished record. Reserve hands out a ticket,
 * Submit turns it into an entry that starts at once or joins the ordered queue, and runThread runs
 * the build, then frees its slot and starts the next one waiting. One mutex guards the entries,
 * the queue and the counters. Builds that end without running are collected as endings under that
 * lock and written out by end() once it is dropped. A single condition variable wakes the time
 * limit watcher, Shutdown and Hurry, so a change they wait for must be followed by a notify.
 */
#include "runner/scheduler.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "util/log.h"

namespace kilnyard {
namespace {

using Clock = std::chrono::steady_clock;

// The record's own copy of the output, for readers still on `output`.
void sealFromRecord(const BuildLog& log, int64_t id, LiveOutput& output) {
  // The pointer handed to Seal shares ownership of the whole record while pointing at its Stdout,
  // so the text is not copied here and the record stays alive as long as that pointer is held.
  if (std::shared_ptr<const Build> record = log.Get(id)) {
    output.Seal(std::shared_ptr<const std::string>(record, &record->Stdout), 1);
  }
}

std::string supersededLine(int64_t by) { return "build superseded by build " + std::to_string(by); }

}  // namespace

Scheduler::Limits Scheduler::LimitsOf(const Config& config) {
  Limits limits;
  // Negative settings are raised to 0 before the cast, since -1 as an unsigned number would be a
  // huge limit. For max_builds and max_output that 0 means no limit, but for max_queued it means
  // that no build may wait.
  limits.max_builds = static_cast<size_t>(std::max<int64_t>(0, config.MaxBuilds));
  limits.max_queued = static_cast<size_t>(std::max<int64_t>(0, config.MaxQueued));
  limits.max_output = static_cast<uint64_t>(std::max<int64_t>(0, config.MaxOutput));
  limits.cancel_superseded = config.CancelSuperseded;
  if (!config.BuildTimeout.empty()) {
    // A duration of zero or less is treated like one that does not parse: timeout stays unset, and
    // the constructor then starts no watcher.
    if (auto timeout = ParseDuration(config.BuildTimeout); timeout && timeout->count() > 0) {
      limits.timeout = *timeout;
      limits.timeout_text = config.BuildTimeout;
    }
  }
  return limits;
}

Scheduler::Scheduler(BuildContext ctx, Limits limits) : m_ctx(ctx), m_limits(std::move(limits)) {
  // Started in the body, when every member the thread reads has been initialised. Without a time
  // limit m_watcher stays empty, which is why Shutdown tests it before joining.
  if (m_limits.timeout) m_watcher = std::thread(&Scheduler::watchTimeouts, this);
}

Scheduler::~Scheduler() { Shutdown(); }

Scheduler::Ticket::~Ticket() {
  // The owner is null after a move and after Submit has used the ticket, so a place is given back
  // once. A ticket that still has its owner must be dropped before the scheduler goes, and not
  // while m_mutex is held, because release() locks it.
  if (m_owner) m_owner->release(m_requester);
}

void Scheduler::release(Requester requester) {
  std::lock_guard lock(m_mutex);
  --m_reserved;
  if (requester == Requester::Anonymous) --m_reserved_anonymous;
}

Result<Scheduler::Ticket> Scheduler::Reserve(Requester requester) {
  std::lock_guard lock(m_mutex);
  if (m_closing) return Error{"server is shutting down"};
  const bool anonymous = requester == Requester::Anonymous;
  // Without a limit on running builds nothing is refused for lack of room, but the place is still
  // counted below, since Submit and release() take it off again.
  if (m_limits.max_builds > 0) {
    // Compared before subtracting, so that the unsigned difference cannot wrap.
    const size_t free =
        m_limits.max_builds > m_running ? m_limits.max_builds - m_running : size_t{0};
    // Builds that would wait once every build being prepared is submitted.
    const size_t coming = m_queue.size() + m_reserved + 1;
    // With two slots, one build running, an empty queue and one place already reserved, free is 1
    // and coming is 0 + 1 + 1 = 2, so one build would have to wait. That is refused only when
    // max_queued is 0.
    const size_t waiting = coming > free ? coming - free : 0;
    if (waiting > m_limits.max_queued) return Error{"build queue is full"};
    if (anonymous) {
      size_t anonymous_coming = m_reserved_anonymous + 1;
      for (int64_t id : m_queue) {
        auto it = m_entries.find(id);
        anonymous_coming += it != m_entries.end() && it->second.requester == Requester::Anonymous;
      }
      // No more anonymous builds can wait than there are waiting builds, hence the smaller number.
      // With max_queued 5 the half is 2: three anonymous builds among four waiting are refused,
      // while three anonymous builds with two waiting are let in, as at least one of them gets a
      // slot.
      if (std::min(anonymous_coming, waiting) > m_limits.max_queued / 2) {
        return Error{"build queue is full"};
      }
    }
  }
  ++m_reserved;
  m_reserved_anonymous += anonymous;
  return Ticket(this, requester);
}

Scheduler::Entry& Scheduler::entryLocked(int64_t id) {
  // Creates the entry when there is none. Cancel and Output may do so before Submit, which then
  // finds the same entry, so a reader who came early holds the very output the build will write
  // to. A null output marks an entry as new.
  Entry& entry = m_entries[id];
  if (!entry.output) {
    entry.output = std::make_shared<LiveOutput>(m_limits.max_output);
    entry.stop = std::make_shared<StopSignal>();
  }
  return entry;
}

bool Scheduler::slotFreeLocked() const {
  return m_limits.max_builds == 0 || m_running < m_limits.max_builds;
}

// Entries not yet submitted have no build and are passed over. If builds 4 and 6 of a branch wait,
// submitting 7 ends both and returns nothing; if 6 waits and 5 is submitted, 6 is returned and the
// queue is left alone. The older builds are sought in the queue alone, so one that already runs is
// not stopped.
std::optional<int64_t> Scheduler::supersedeLocked(int64_t id, const Build& build,
                                                  std::vector<Ending>& endings) {
  // A newer one came through first (its clone was quicker).
  for (auto it = m_entries.rbegin(); it != m_entries.rend() && it->first > id; ++it) {
    const Entry& entry = it->second;
    if (entry.build && entry.pinned == Pinned::No && entry.build->Branch == build.Branch) {
      return it->first;
    }
  }
  for (auto it = m_queue.begin(); it != m_queue.end();) {
    auto entry = m_entries.find(*it);
    if (*it < id && entry != m_entries.end() && entry->second.build &&
        entry->second.pinned == Pinned::No && entry->second.build->Branch == build.Branch) {
      // Copied into the ending first, because erasing the entry drops its build and output.
      endings.push_back({entry->second.build, entry->second.output, supersededLine(id)});
      m_entries.erase(entry);
      it = m_queue.erase(it);
    } else {
      ++it;
    }
  }
  return std::nullopt;
}

void Scheduler::Submit(Ticket ticket, const std::shared_ptr<const Build>& build, Pinned pinned) {
  // The unused ticket gives its place back as it is destroyed on return.
  if (!build) return;
  const int64_t id = build->ID;
  std::vector<Ending> endings;
  {
    std::lock_guard lock(m_mutex);
    // Clearing the owner keeps the ticket's destructor from returning the place a second time. The
    // count drops under the same lock that adds the build, so Reserve cannot see the place free in
    // between.
    ticket.m_owner = nullptr;
    --m_reserved;
    if (ticket.m_requester == Requester::Anonymous) --m_reserved_anonymous;
    Entry& entry = entryLocked(id);
    entry.build = build;
    entry.requester = ticket.m_requester;
    entry.pinned = pinned;
    if (m_closing || entry.cancel_pending) {
      endings.push_back(
          {build, entry.output, std::string(m_closing ? k_interrupted_line : k_cancelled_line)});
      m_entries.erase(id);
    } else if (auto newer = m_limits.cancel_superseded && pinned == Pinned::No
                                ? supersedeLocked(id, *build, endings)
                                : std::nullopt) {
      // The reference is still good here: supersedeLocked erases only entries of other IDs, and a
      // std::map keeps references to the rest valid.
      endings.push_back({build, entry.output, supersededLine(*newer)});
      m_entries.erase(id);
    } else if (m_queue.empty() && slotFreeLocked()) {
      startLocked(id, entry, endings);
    } else {
      entry.state = Entry::State::Queued;
      // Builds can be submitted out of ID order, since their preparation takes differing times.
      // Build 5 arriving at a queue of 4 and 7 goes between them.
      m_queue.insert(std::upper_bound(m_queue.begin(), m_queue.end(), id), id);
    }
  }
  end(endings);
  joinFinished();
}

void Scheduler::startLocked(int64_t id, Entry& entry, std::vector<Ending>& endings) {
  // The time limit is armed by the build's thread once the record holds its
  // start, so that a build stopped by it ran at least that long.
  entry.state = Entry::State::Running;
  ++m_running;
  try {
    // The caller holds m_mutex until the handle is stored. A build that finishes at once must take
    // that mutex before it moves entry.thread away, so it cannot find the handle still empty.
    entry.thread =
        std::thread(&Scheduler::runThread, this, id, entry.build, entry.stop, entry.output);
  } catch (const std::system_error& e) {
    // The slot is taken back and the build recorded as failed. The entry reference is dead after
    // the erase, so callers must not use it once this returns.
    --m_running;
    LogError(std::string("unable to start build thread: ") + e.what());
    endings.push_back(
        {entry.build, entry.output, std::string("build failed: unable to start: ") + e.what()});
    m_entries.erase(id);
    return;
  }
  m_changed.notify_all();
}

void Scheduler::startQueuedLocked(std::vector<Ending>& endings) {
  // Each start takes a slot, which ends the loop in time. A start that fails leaves its slot free,
  // and the next waiting build is tried.
  while (!m_queue.empty() && slotFreeLocked() && !m_closing) {
    const int64_t id = m_queue.front();
    m_queue.pop_front();
    auto it = m_entries.find(id);
    if (it != m_entries.end()) startLocked(id, it->second, endings);
  }
}

void Scheduler::runThread(int64_t id, const std::shared_ptr<const Build>& build,
                          const std::shared_ptr<StopSignal>& stop,
                          const std::shared_ptr<LiveOutput>& output) noexcept {
  std::vector<Ending> endings;
  try {
    auto arm = [this, id] {
      if (!m_limits.timeout) return;
      std::lock_guard lock(m_mutex);
      auto it = m_entries.find(id);
      if (it == m_entries.end()) return;
      // Until this is set the deadline is the latest possible time, so the watcher leaves the
      // build alone. The notify makes it work out its sleep again, as it may be waiting without an
      // end or for a later deadline.
      it->second.deadline =
          Clock::now() + std::chrono::duration_cast<Clock::duration>(*m_limits.timeout);
      m_changed.notify_all();
    };
    if (Status ran = Run(m_ctx, build, *stop, *output, arm); !ran) LogError(ran.error());
  } catch (const std::exception& e) {
    LogError(std::string("build thread failed: ") + e.what());
    endings.push_back({build, output, std::string("build failed: ") + e.what()});
  } catch (...) {
    LogError("build thread failed");
    endings.push_back({build, output, "build failed"});
  }
  // A record that the run left unfinished is finished here.
  end(endings);
  std::vector<Ending> more;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it != m_entries.end()) {
      // Joined by the next Submit or by Shutdown, which waits for this
      // thread to be done with the scheduler before it goes.
      m_finished.push_back(std::move(it->second.thread));
      // Moving the handle out comes first: destroying an entry whose thread is still joinable
      // would call std::terminate.
      m_entries.erase(it);
    }
    // Lowered before startQueuedLocked, which needs to see the slot free. It falls in the same
    // locked section that fills m_finished, so when Shutdown sees zero it finds this thread there
    // to join.
    --m_running;
    startQueuedLocked(more);
    m_changed.notify_all();
  }
  end(more);
}

void Scheduler::end(const std::vector<Ending>& endings) {
  for (const Ending& ending : endings) {
    const int64_t id = ending.build->ID;
    // A failed save is logged and does not stop the loop, so readers still get the last line and
    // the close. The line goes in before the output is closed.
    if (Status ended = EndUnstarted(m_ctx, {id}, ending.line, WorkDirs::Any); !ended) {
      LogError("unable to save db: " + ended.error());
    }
    ending.output->AppendLine(ending.line);
    ending.output->Close();
    sealFromRecord(m_ctx.log, id, *ending.output);
  }
}

void Scheduler::joinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(m_mutex);
    // Taken out under the lock and joined without it, so that a thread still writing its last
    // endings does not hold up other callers, and no two callers join the same thread.
    finished.swap(m_finished);
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
}

Scheduler::Cancelled Scheduler::Cancel(int64_t id) {
  std::vector<Ending> endings;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) {
      std::shared_ptr<const Build> record = m_ctx.log.Get(id);
      if (!record) return Cancelled::NotFound;
      if (record->StoppedAt) return Cancelled::AlreadyFinished;
      // In the log but not yet submitted: ended when it is.
      entryLocked(id).cancel_pending = true;
      return Cancelled::Dequeued;
    }
    Entry& entry = it->second;
    switch (entry.state) {
      case Entry::State::Pending:
        entry.cancel_pending = true;
        return Cancelled::Dequeued;
      case Entry::State::Running: {
        // The record is finished before runThread removes the entry, so for a moment a build can
        // be Running here and already stopped in the log.
        std::shared_ptr<const Build> record = m_ctx.log.Get(id);
        if (record && record->StoppedAt) return Cancelled::AlreadyFinished;
        entry.stop->Request(std::string(k_cancelled_line));
        return Cancelled::Stopping;
      }
      case Entry::State::Queued:
        // An entry is Queued exactly while its ID is in m_queue, as both change under one lock.
        // The search therefore succeeds; erasing at end() would be undefined.
        m_queue.erase(std::find(m_queue.begin(), m_queue.end(), id));
        endings.push_back({entry.build, entry.output, std::string(k_cancelled_line)});
        m_entries.erase(it);
        break;
    }
  }
  end(endings);
  return Cancelled::Dequeued;
}

std::shared_ptr<LiveOutput> Scheduler::Output(int64_t id) {
  std::lock_guard lock(m_mutex);
  auto it = m_entries.find(id);
  if (it != m_entries.end()) return it->second.output;
  if (m_closing) return nullptr;
  // In the log but not yet submitted: the reader waits for it to start.
  std::shared_ptr<const Build> record = m_ctx.log.Get(id);
  if (!record || record->StoppedAt) return nullptr;
  return entryLocked(id).output;
}

std::vector<int64_t> Scheduler::Queued() const {
  std::lock_guard lock(m_mutex);
  return {m_queue.begin(), m_queue.end()};
}

std::optional<int64_t> Scheduler::QueuedAt(std::string_view branch, std::string_view hash) const {
  std::lock_guard lock(m_mutex);
  for (int64_t id : m_queue) {
    auto it = m_entries.find(id);
    if (it == m_entries.end() || !it->second.build) continue;
    const Build& b = *it->second.build;
    // The queue is in ID order, so the oldest match is returned. A build without a commit does not
    // match.
    if (b.Branch == branch && b.Commit && b.Commit->Hash == hash) return id;
  }
  return std::nullopt;
}

bool Scheduler::AnyQueued(std::string_view branch) const {
  std::lock_guard lock(m_mutex);
  for (int64_t id : m_queue) {
    auto it = m_entries.find(id);
    if (it != m_entries.end() && it->second.build && it->second.build->Branch == branch) {
      return true;
    }
  }
  return false;
}

void Scheduler::Shutdown() {
  std::vector<Ending> endings;
  // The first caller does the work; any other waits for it.
  bool first = false;
  {
    std::unique_lock lock(m_mutex);
    if (m_closed) return;
    if (!m_closing) {
      first = true;
      m_closing = true;
      for (int64_t id : m_queue) {
        Entry& entry = m_entries[id];
        endings.push_back({entry.build, entry.output, std::string(k_interrupted_line)});
        m_entries.erase(id);
      }
      m_queue.clear();
      // What is left is running or pending. Pending entries stay as they are: Submit sees
      // m_closing and ends them when they arrive.
      for (auto& [id, entry] : m_entries) {
        if (entry.state == Entry::State::Running) {
          entry.stop->Request(std::string(k_interrupted_line));
        }
      }
      m_changed.notify_all();
    }
  }
  // All at once, with one save.
  if (!endings.empty()) {
    std::vector<int64_t> ids;
    ids.reserve(endings.size());
    for (const Ending& ending : endings) ids.push_back(ending.build->ID);
    if (Status ended = EndUnstarted(m_ctx, ids, k_interrupted_line, WorkDirs::Any); !ended) {
      LogError("unable to save db: " + ended.error());
    }
    for (Ending& ending : endings) {
      ending.output->AppendLine(ending.line);
      ending.output->Close();
      sealFromRecord(m_ctx.log, ending.build->ID, *ending.output);
    }
  }
  {
    std::unique_lock lock(m_mutex);
    // The first caller waits for the running builds alone, because it is the one that sets
    // m_closed. The others also wait for that flag.
    m_changed.wait(lock, [&] { return m_running == 0 && (first || m_closed); });
    if (!first) return;
    // Set after the last build has ended, so time limits still apply during the shutdown. It is
    // what ends the watcher's loop, so joining the watcher before this would block forever.
    m_closed = true;
    m_changed.notify_all();
  }
  joinFinished();
  if (m_watcher.joinable()) m_watcher.join();
}

void Scheduler::Hurry(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_mutex);
  for (auto& [id, entry] : m_entries) {
    if (entry.state == Entry::State::Running) {
      entry.stop->Hasten(std::string(k_interrupted_line));
    }
  }
  // The outcome of the wait is not reported, and builds may still be running when it returns.
  // Shutdown does its own unlimited wait.
  m_changed.wait_for(lock, wait, [this] { return m_running == 0; });
}

void Scheduler::watchTimeouts() noexcept {
  const std::string line = "build timed out after " + m_limits.timeout_text;
  std::unique_lock lock(m_mutex);
  while (!m_closed) {
    Clock::time_point next = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    for (auto& [id, entry] : m_entries) {
      if (entry.state != Entry::State::Running) continue;
      if (entry.deadline <= now) {
        // A build past its deadline is still listed until its thread ends, so this keeps later
        // rounds from logging and asking again. It no longer counts towards the next wake-up
        // either, which would otherwise make the loop spin. At second 100, with deadlines at 90
        // and 130, the first build is stopped and the thread sleeps until 130.
        if (!entry.stop->Requested()) {
          LogInfo("build " + std::to_string(id) + " ran past " + m_limits.timeout_text);
          entry.stop->Request(line);
        }
      } else {
        next = std::min(next, entry.deadline);
      }
    }
    // No armed deadline lies ahead, so the thread sleeps until it is notified.
    if (next == Clock::time_point::max()) {
      m_changed.wait(lock);
    } else {
      m_changed.wait_until(lock, next);
    }
  }
}

}  // namespace kilnyard
