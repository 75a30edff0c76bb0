// The life of every build as the server drives it: started from a branch (a
// place in the queue held, prepared on a bounded pool, appended to the log,
// handed to the scheduler), cancelled, followed while it waits or runs, ended
// at start-up when the last run left it unfinished, and stopped at shutdown.
// Callers translate their requests into these calls; nothing here knows HTTP.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runner/build.h"
#include "runner/live_output.h"
#include "runner/scheduler.h"
#include "store/build.h"
#include "util/result.h"
#include "util/worker_pool.h"

namespace kilnyard {

class Builds {
 public:
  // Threads of the two pools, and the tasks that may wait for one beyond
  // them; beyond that a start or cancel is answered Busy at once, so that a
  // flood of requests can neither exhaust threads nor pile up.
  struct Pools {
    // Preparations: clone, append, save. At least as many may wait as the
    // queue holds, so that a burst the queue takes is not refused here.
    size_t prepare_workers = 3;
    size_t prepare_waiting = 16;
    // Cancels of waiting builds: a save and a work directory removed.
    size_t cancel_workers = 1;
    size_t cancel_waiting = 16;
  };

  // `ctx` outlives the object. Starts the pools' threads; throws
  // std::system_error when they cannot be made, which only start-up meets.
  Builds(BuildContext ctx, const Scheduler::Limits& limits, Pools pools);
  // With the default pools.
  Builds(BuildContext ctx, const Scheduler::Limits& limits);
  // Refuses the starts and cancels still waiting for a pool thread, then
  // shuts the scheduler down.
  ~Builds() = default;
  Builds(const Builds&) = delete;
  Builds& operator=(const Builds&) = delete;

  // What came of asking for a build. Callers switch over the outcome, so a
  // new one is added here and handled where the compiler points.
  struct Started {
    enum class Outcome {
      // In the log and handed to the scheduler; `id` is its ID.
      Submitted,
      // An anonymous start of main found a build of the same commit still
      // waiting, and joined it: `id` is that build's; nothing was added.
      Joined,
      // No room on the preparation pool now.
      Busy,
      // The branch was refused or could not be cloned; `error` says why.
      NotPrepared,
      // The commit asked for is not reachable from the branch's head.
      NotOnBranch,
      // The build to repeat does not exist.
      NotFound,
      // The log could not be saved; the append and the checkout are undone.
      NotSaved,
      // The scheduler takes no build now: its queue is full, or it is
      // shutting down; `error` says which.
      Refused,
    } outcome;
    std::string error;
    // The build's ID, once it is in the log.
    int64_t id = -1;
  };

  // Start a build of `branch` for `requester`: hold a place in the queue
  // (so that a full queue refuses before anything is cloned), prepare it on
  // the preparation pool (the caller waits for the clone without blocking
  // its thread), append it to the log and save, and submit it. An Anonymous
  // start of main joins a waiting build of the same commit instead, even
  // when the anonymous half of the queue is full. Checks nothing about who
  // asks: the caller tells. With a `pin`, that commit is built instead of
  // the head when the head reaches it (NotOnBranch otherwise); such a start
  // never joins, and neither supersedes nor is superseded.
  boost::asio::awaitable<Started> Start(std::string branch, Requester requester,
                                        std::optional<Pin> pin = std::nullopt);

  // How a finished build is built again at its commit.
  enum class Repeat {
    // Marked RebuildOf the original.
    Rebuild,
    // Marked ReproductionOf the original; when it succeeds its artifacts'
    // checksums are compared with the original's (Reproducible, Differs).
    Reproduce,
  };
  // Start a build of build `id`'s branch at its commit, for a Trusted
  // requester; NotFound when there is no such build (or it has no commit).
  boost::asio::awaitable<Started> Again(int64_t id, Repeat how);

  enum class Cancelled {
    // A running build was asked to stop; it ends a little later.
    Stopping,
    // A waiting build ended without running.
    Dequeued,
    AlreadyFinished,
    NotFound,
    // No room on the cancel pool now.
    Busy,
  };
  // Cancel build `id`, on the cancel pool: ending a waiting build saves the
  // log and removes its work directory.
  boost::asio::awaitable<Cancelled> Cancel(int64_t id);

  // A build's output, for one reader.
  struct Output {
    enum class State {
      // The build waits or runs: `live` grows until it ends.
      Live,
      // The build has ended (or was left unfinished by an earlier run):
      // `record` holds the output.
      Recorded,
      NotFound,
    } state;
    std::shared_ptr<LiveOutput> live;
    std::shared_ptr<const Build> record;
  };
  // The output of build `id`, to follow from its first byte.
  Output Follow(int64_t id);

  // The waiting builds' IDs, next to start first.
  std::vector<int64_t> Queued() const;

  // At start-up, once the log is loaded and before any build starts: end
  // the builds that it shows waiting or running (the server stopped before
  // they finished) as interrupted, with one save.
  Status EndUnfinished();

  // Stop accepting builds, end the waiting ones and stop the running ones
  // as interrupted, and wait until every build is done. Idempotent.
  void Shutdown();
  // Make the stops of running builds happen at once, and wait up to `wait`
  // for them to end.
  void Hurry(std::chrono::milliseconds wait);

 private:
  // The blocking part of Start, on a preparation thread.
  Started start(const std::string& branch, Requester requester, const std::optional<Pin>& pin);
  // start(`branch`, `requester`, `pin`) as a task for the pool. Made outside
  // the coroutine: g++ 12 miscompiles capturing lambdas written inside a
  // coroutine body.
  auto startTask(std::string branch, Requester requester, std::optional<Pin> pin);

  const BuildContext m_ctx;
  // Made before the pools and so gone after them: their tasks hand builds
  // to it.
  Scheduler m_scheduler;
  WorkerPool m_preparations;
  WorkerPool m_cancels;
  // Held by an anonymous start of main from its look for a build to join
  // until its own is submitted, so that two such starts of one commit make
  // one build.
  std::mutex m_joining;
};

}  // namespace kilnyard
