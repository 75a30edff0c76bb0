#include "util/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "util/offload.h"

namespace kilnyard {
namespace {

namespace asio = boost::asio;

// A job that waits for `gate` and then answers `value`.
auto gated(const std::shared_future<void>& gate, int value) {
  return [gate, value] {
    gate.wait();
    return value;
  };
}

asio::awaitable<std::optional<int>> offload(WorkerPool& pool, std::shared_future<void> gate,
                                            int value) {
  co_return co_await RunBlocking(pool, gated(gate, value));
}

TEST(WorkerPool, RefusesAtOnceWhenWorkersAndWaitingRoomAreFull) {
  // The context outlives the pool: a worker may still be returning from its
  // post when the result is in.
  asio::io_context io;
  WorkerPool pool(1, 1);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  auto running = asio::co_spawn(io, offload(pool, gate, 1), asio::use_future);
  auto waiting = asio::co_spawn(io, offload(pool, gate, 2), asio::use_future);
  auto refused = asio::co_spawn(io, offload(pool, gate, 3), asio::use_future);
  // The refusal completes while the other two are still held at the gate.
  while (refused.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(pool.Load(), 2u);

  open.set_value();
  io.run();
  EXPECT_EQ(running.get(), 1);
  EXPECT_EQ(waiting.get(), 2);

  // Room again once the work is done.
  io.restart();
  auto later = asio::co_spawn(io, offload(pool, gate, 4), asio::use_future);
  io.run();
  EXPECT_EQ(later.get(), 4);
}

TEST(WorkerPool, ClosingRefusesWhatStillWaits) {
  struct Counted : WorkerPool::Task {
    Counted(std::shared_future<void> gate, std::atomic<int>& started, std::atomic<int>& ran,
            std::atomic<int>& refused, std::latch& refusals)
        : gate(std::move(gate)), started(started), ran(ran), refused(refused), refusals(refusals) {}
    void Run() override {
      ++started;
      gate.wait();
      ++ran;
    }
    void Refuse() override {
      ++refused;
      refusals.count_down();
    }
    std::shared_future<void> gate;
    std::atomic<int>& started;
    std::atomic<int>& ran;
    std::atomic<int>& refused;
    std::latch& refusals;
  };
  std::atomic<int> started{0}, ran{0}, refused{0};
  // The one without room, then the three that the closing pool refuses.
  std::latch refusals(4);
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::thread opener;
  {
    WorkerPool pool(2, 3);
    for (int i = 0; i < 6; ++i)
      pool.TryPost(std::make_unique<Counted>(gate, started, ran, refused, refusals));
    // Two run, three wait, one found no room.
    EXPECT_EQ(refused.load(), 1);
    while (started.load() != 2) std::this_thread::yield();
    // Let the running two go only once the closing pool has refused the
    // waiting three: until then they could still have been run.
    opener = std::thread([&] {
      refusals.wait();
      open.set_value();
    });
  }
  opener.join();
  // The two that ran finished; the three still waiting were refused.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(refused.load(), 4);
}

}  // namespace
}  // namespace kilnyard
