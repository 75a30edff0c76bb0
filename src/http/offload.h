// Blocking work (clones, make, file tree removal, slow disk writes) must never
// run on an I/O thread: RunBlocking runs it on a thread of its own and resumes
// the awaiting coroutine on its executor when it is done.
#pragma once

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <thread>
#include <type_traits>

namespace kilnyard::http {

// Run `fn` on a new thread and co_await its result. `fn` must not throw.
// Build `fn` in a plain function, not as a capturing lambda inside the
// coroutine body: g++ 12 miscompiles the latter.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [executor](auto handler, F work) {
    auto guard = boost::asio::make_work_guard(executor);
    std::thread([handler = std::move(handler), work = std::move(work),
                 guard = std::move(guard)]() mutable {
      R result = work();
      auto ex = guard.get_executor();
      boost::asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    }).detach();
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
}

}  // namespace kilnyard::http
