// The builds that wait and run: a queue in front of a limited number of
// slots, one thread per running build, the live output of each, and every
// way a build is stopped early (cancel, time limit, shutdown).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runner/build.h"
#include "runner/live_output.h"
#include "runner/runner.h"
#include "store/build.h"
#include "util/result.h"
#include "util/time.h"

namespace kilnyard {

// The last line of a build stopped in each way.
inline constexpr std::string_view k_cancelled_line = "build cancelled";
inline constexpr std::string_view k_interrupted_line =
    "build interrupted: the server stopped before it finished";

// Who asks for a build. Anonymous requesters (main without the token) may
// fill only half of the queue, so that the token's holders and the forge's
// webhooks always find room.
enum class Requester { Anonymous, Trusted };

// Whether a build was asked for at a given commit (a rebuild, a
// reproduction, a named commit) rather than at its branch's head. Such a
// build neither supersedes waiting builds of its branch nor is superseded.
enum class Pinned { No, Yes };

class Scheduler {
 public:
  struct Limits {
    // Builds running at once; 0 for no limit.
    size_t max_builds = 0;
    // Builds waiting for a slot at most.
    size_t max_queued = 100;
    // How long a build may run, and how the configuration wrote it.
    std::optional<Nanos> timeout;
    std::string timeout_text;
    // Bytes of output kept per build; 0 for all.
    uint64_t max_output = 0;
    // Whether a newer build of a branch ends the older ones still waiting.
    bool cancel_superseded = false;
  };
  // The limits that `config` sets (its BuildTimeout was checked when the
  // configuration was read; one that does not parse means no limit).
  static Limits LimitsOf(const Config& config);

  // `ctx` outlives the scheduler.
  Scheduler(BuildContext ctx, Limits limits);
  // Shuts down.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A place held for a build while it is prepared, so that a full queue
  // refuses before anything is cloned. Given back when dropped unused.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept
        : m_owner(std::exchange(other.m_owner, nullptr)), m_requester(other.m_requester) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class Scheduler;
    Ticket(Scheduler* owner, Requester requester) : m_owner(owner), m_requester(requester) {}
    Scheduler* m_owner;
    Requester m_requester;
  };

  // A ticket, or why there is none: "build queue is full", or "server is
  // shutting down". Builds of Anonymous requesters wait in at most half of
  // the queue (rounded down); Trusted ones may take all of it.
  Result<Ticket> Reserve(Requester requester);

  // Take over `build`, which is in the log: run it now when a slot is free,
  // or queue it behind the builds that came before it. One submitted after
  // Shutdown began ends at once as interrupted. With cancel_superseded, an
  // unpinned build ends the older unpinned builds of its branch that wait,
  // and ends at once itself when a newer one already waits or runs, each
  // with the line "build superseded by build N".
  void Submit(Ticket ticket, const std::shared_ptr<const Build>& build, Pinned pinned = Pinned::No);

  enum class Cancelled { Stopping, Dequeued, AlreadyFinished, NotFound };
  // Stop build `id`: a running one is asked to stop (and ends by itself, a
  // little later); a waiting one ends now without running. May block for a
  // save and the removal of a work directory.
  Cancelled Cancel(int64_t id);

  // The output of build `id` while it waits or runs; null once it has ended
  // (its record then holds the output) or when there is no such build.
  std::shared_ptr<LiveOutput> Output(int64_t id);

  // The waiting builds' IDs, next to start first.
  std::vector<int64_t> Queued() const;

  // The ID of a waiting (not yet running) build of `branch` at commit
  // `hash`, for a request to join instead of adding a build; nullopt when
  // there is none.
  std::optional<int64_t> QueuedAt(std::string_view branch, std::string_view hash) const;
  // Whether any build of `branch` waits.
  bool AnyQueued(std::string_view branch) const;

  // Stop accepting builds, end the waiting ones and stop the running ones
  // as interrupted, and wait until every build thread is done. Idempotent.
  void Shutdown();
  // Make the stops of running builds happen at once (no grace period), and
  // wait up to `wait` for their threads to be done.
  void Hurry(std::chrono::milliseconds wait);

 private:
  struct Entry {
    enum class State { Pending, Queued, Running } state = State::Pending;
    // Null while Pending: the build is in the log but not yet submitted.
    std::shared_ptr<const Build> build;
    std::shared_ptr<LiveOutput> output;
    std::shared_ptr<StopSignal> stop;
    bool cancel_pending = false;
    Requester requester = Requester::Trusted;
    Pinned pinned = Pinned::No;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::thread thread;
  };
  // Work decided under the lock and done after it: builds to end without
  // running, with the line to record.
  struct Ending {
    std::shared_ptr<const Build> build;
    std::shared_ptr<LiveOutput> output;
    std::string line;
  };

  Entry& entryLocked(int64_t id);
  bool slotFreeLocked() const;
  // Apply cancel_superseded for `build` (ID `id`), just submitted: queue
  // endings for the older waiting builds of its branch. When a newer one
  // already waits or runs, `build` is the one superseded: that one's ID.
  std::optional<int64_t> supersedeLocked(int64_t id, const Build& build,
                                         std::vector<Ending>& endings);
  // Start queued builds while slots are free.
  void startQueuedLocked(std::vector<Ending>& endings);
  void startLocked(int64_t id, Entry& entry, std::vector<Ending>& endings);
  // The arguments are the thread's own copies, kept while it runs.
  void runThread(int64_t id, const std::shared_ptr<const Build>& build,
                 const std::shared_ptr<StopSignal>& stop,
                 const std::shared_ptr<LiveOutput>& output) noexcept;
  void end(const std::vector<Ending>& endings);
  void joinFinished();
  void watchTimeouts() noexcept;
  void release(Requester requester);

  const BuildContext m_ctx;
  const Limits m_limits;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  // Builds that are pending, waiting or running, by ID.
  std::map<int64_t, Entry> m_entries;
  // Waiting builds in ID order (the order they were appended in).
  std::deque<int64_t> m_queue;
  size_t m_running = 0;
  size_t m_reserved = 0;
  // The part of m_reserved held by Anonymous requesters.
  size_t m_reserved_anonymous = 0;
  bool m_closing = false;
  bool m_closed = false;
  // Threads of builds that have ended, to be joined.
  std::vector<std::thread> m_finished;
  std::thread m_watcher;
};

}  // namespace kilnyard
