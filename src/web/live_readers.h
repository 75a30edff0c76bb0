// How many clients follow builds' output at once, in all and per build:
// a follower holds its connection for as long as the build runs, so that
// without a cap of their own followers could take every connection the
// server has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kilnyard {

class LiveReaders {
 public:
  // Followers of one build at most.
  static constexpr size_t k_per_build = 64;

  // At most `total` followers in all (0: no limit) and `per_build` of each
  // build.
  explicit LiveReaders(size_t total, size_t per_build = k_per_build);

  // A place for one more follower of build `id`, given back when the last
  // copy goes (it may outlive this object); null when a cap is reached.
  std::shared_ptr<const void> Take(int64_t id);

  // Followers now, in all.
  size_t Count() const;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace kilnyard
