/*
 * Counts followers of builds' output against two caps, one overall and one per build. Take checks
 * both under the mutex and returns a token whose deleter lowers the counts again. That deleter
 * shares ownership of State, so tokens may outlive the LiveReaders object.
 */
#include "web/live_readers.h"

#include <mutex>
#include <unordered_map>

namespace kilnyard {

struct LiveReaders::State {
  State(size_t total_cap, size_t per_build_cap)
      : total_cap(total_cap), per_build_cap(per_build_cap) {}

  const size_t total_cap;
  const size_t per_build_cap;
  std::mutex mutex;
  size_t total = 0;                            // guarded by mutex
  std::unordered_map<int64_t, size_t> builds;  // guarded by mutex; no zeros

  void giveBack(int64_t id) {
    std::lock_guard lock(mutex);
    --total;
    auto it = builds.find(id);
    if (it != builds.end() && --it->second == 0) builds.erase(it);
  }
};

LiveReaders::LiveReaders(size_t total, size_t per_build)
    : m_state(std::make_shared<State>(total, per_build)) {}

std::shared_ptr<const void> LiveReaders::Take(int64_t id) {
  {
    // This lock must end before the token is made: a shared_ptr that fails to allocate runs its
    // deleter, which takes the same mutex.
    std::lock_guard lock(m_state->mutex);
    if (m_state->total_cap != 0 && m_state->total >= m_state->total_cap) return nullptr;
    const auto it = m_state->builds.find(id);
    const size_t of_build = it == m_state->builds.end() ? 0 : it->second;
    // A per-build cap of 0 refuses everyone, unlike a total cap of 0.
    if (of_build >= m_state->per_build_cap) return nullptr;
    ++m_state->builds[id];
    ++m_state->total;
  }
  // The place itself is no memory: a token whose deleter gives it back.
  static const char k_token = 0;
  return std::shared_ptr<const void>(&k_token,
                                     [state = m_state, id](const void*) { state->giveBack(id); });
}

size_t LiveReaders::Count() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->total;
}

}  // namespace kilnyard
