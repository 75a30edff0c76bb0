// A fixed set of threads for blocking work, started once, with a bounded
// waiting room in front of them: work that finds no room is refused at once
// instead of piling up threads or queue without bound.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kilnyard {

class WorkerPool {
 public:
  // One piece of work: exactly one of Run and Refuse is called, once.
  class Task {
   public:
    virtual ~Task() = default;
    // On a worker thread. Must not throw.
    virtual void Run() = 0;
    // When the pool has no room for it, or closes before it ran. Must not
    // throw.
    virtual void Refuse() = 0;
  };

  // Start `workers` threads (at least one), taking up to `max_waiting` tasks
  // beyond those they are running. Throws std::system_error when the threads
  // cannot be made, which only start-up meets.
  WorkerPool(size_t workers, size_t max_waiting);
  // Refuse the tasks still waiting, let the running ones end, join.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queue `task`, or refuse it (on this thread) when every worker is busy and
  // the waiting room is full. Returns whether it was queued.
  bool TryPost(std::unique_ptr<Task> task) noexcept;

  // Tasks running or waiting.
  size_t Load() const;

 private:
  void work();

  const size_t m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::unique_ptr<Task>> m_waiting;  // guarded by m_mutex
  size_t m_running = 0;                         // guarded by m_mutex
  bool m_closing = false;                       // guarded by m_mutex
  std::vector<std::thread> m_threads;
};

}  // namespace kilnyard
