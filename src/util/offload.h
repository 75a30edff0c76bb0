// Blocking work (clones, make, file tree removal, slow disk writes) must never
// run on an I/O thread: RunBlocking hands it to a WorkerPool and resumes the
// awaiting coroutine on its executor when it is done, or at once when the
// pool has no room for it.
#pragma once

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>

#include "util/worker_pool.h"

namespace kilnyard {
namespace detail {

// `work` on a worker; its result, or nullopt when refused, to `handler` on
// `executor`.
template <class Executor, class Handler, class F>
class OffloadTask final : public WorkerPool::Task {
 public:
  using R = std::invoke_result_t<F>;
  OffloadTask(const Executor& executor, Handler handler, F work)
      : m_guard(boost::asio::make_work_guard(executor)),
        m_handler(std::move(handler)),
        m_work(std::move(work)) {}

  void Run() override { complete(std::optional<R>(m_work())); }
  void Refuse() override { complete(std::nullopt); }

 private:
  // The guard is let go only after post() has returned: until then this
  // thread may still touch the io_context (post signals its waiting thread
  // after unlocking), and a caller whose run() ends with this work may
  // destroy it as soon as run() returns.
  void complete(std::optional<R> result) {
    boost::asio::post(m_guard.get_executor(),
                      [handler = std::move(m_handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                      });
    m_guard.reset();
  }

  boost::asio::executor_work_guard<Executor> m_guard;
  Handler m_handler;
  F m_work;
};

}  // namespace detail

// Run `fn` on `pool` and co_await its result; nullopt when the pool had no
// room for it (every worker busy and the waiting room full), so that the
// caller can answer "busy" instead of waiting without bound. `fn` must not
// throw. Build `fn` in a plain function, not as a capturing lambda inside the
// coroutine body: g++ 12 miscompiles the latter.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F>>> RunBlocking(WorkerPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await boost::asio::this_coro::executor;
  // Runs inside a noexcept initiation: it must not throw, and the pool
  // reports a refusal through the task rather than an exception.
  auto initiate = [executor, &pool](auto handler, F work) {
    using Task = detail::OffloadTask<decltype(executor), decltype(handler), F>;
    // nothrow: out of memory, the handler is still ours to complete.
    std::unique_ptr<Task> task(new (std::nothrow)
                                   Task(executor, std::move(handler), std::move(work)));
    if (task) {
      pool.TryPost(std::move(task));
      return;
    }
    // Without a Task nothing was constructed from `handler`: it is still ours.
    try {
      // NOLINTNEXTLINE(bugprone-use-after-move)
      boost::asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(std::optional<R>());
      });
    } catch (...) {
      // Nothing left to complete it with; the request is dropped.
    }
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(std::optional<R>)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
}

}  // namespace kilnyard
