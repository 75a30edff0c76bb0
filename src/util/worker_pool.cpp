/*
 * Runs posted tasks on a fixed set of threads, with a cap on running and waiting tasks together.
 * One mutex guards the queue, the running count and the closing flag, while Run and Refuse are
 * called outside it. A task is either run by a worker or refused, on the spot when there is no
 * room or at shutdown.
 */
#include "util/worker_pool.h"

#include <algorithm>

namespace kilnyard {

WorkerPool::WorkerPool(size_t workers, size_t max_waiting)
    : m_capacity(std::max<size_t>(workers, 1) + max_waiting) {
  workers = std::max<size_t>(workers, 1);
  m_threads.reserve(workers);
  try {
    for (size_t i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(m_mutex);
      m_closing = true;
    }
    m_ready.notify_all();
    // The destructor does not run when the constructor throws, so the threads already started are
    // joined here.
    for (auto& t : m_threads) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  std::deque<std::unique_ptr<Task>> left;
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    left.swap(m_waiting);
  }
  m_ready.notify_all();
  for (auto& task : left) task->Refuse();
  for (auto& t : m_threads) t.join();
}

bool WorkerPool::TryPost(std::unique_ptr<Task> task) noexcept {
  {
    std::lock_guard lock(m_mutex);
    if (!m_closing && m_running + m_waiting.size() < m_capacity) {
      try {
        // Swapped in, so that `task` stays ours when the queue cannot grow.
        m_waiting.emplace_back().swap(task);
      } catch (...) {
        // Out of memory for the queue: refused like a full one.
      }
    }
  }
  if (task) {
    task->Refuse();
    return false;
  }
  m_ready.notify_one();
  return true;
}

size_t WorkerPool::Load() const {
  std::lock_guard lock(m_mutex);
  return m_running + m_waiting.size();
}

void WorkerPool::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_ready.wait(lock, [this] { return m_closing || !m_waiting.empty(); });
    // An empty queue after the wait means the pool is closing.
    if (m_waiting.empty()) return;
    std::unique_ptr<Task> task = std::move(m_waiting.front());
    m_waiting.pop_front();
    // Counted under the same lock as the pop, so TryPost never sees the task missing from the
    // total.
    ++m_running;
    lock.unlock();
    task->Run();
    task.reset();
    lock.lock();
    --m_running;
  }
}

}  // namespace kilnyard
