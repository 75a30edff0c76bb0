// Starting and stopping the server: the descriptor limit, the I/O threads
// and the signals that stop it or reload its certificate.
#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/escape.h"
#include "util/log.h"

namespace kilnyard::http {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A second signal: the stop is hurried and the process ends at once.
asio::awaitable<void> hurryOnSignal(std::shared_ptr<asio::signal_set> signals, StopHooks hooks) {
  error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  LogWarning("second signal: stopping now");
  if (hooks.on_hurry) hooks.on_hurry();
  FlushLogs();
  std::fflush(nullptr);
  std::_Exit(1);
}

// The orderly stop: no new connections, the stop hook run beside requests
// in flight, which get `drain` to finish; then the I/O threads end.
asio::awaitable<void> stopOnSignals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<Listener> listener, bool* stopped,
                                    StopHooks hooks) {
  error_code ec;
  const int signal = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  LogInfo(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  const auto deadline = std::chrono::steady_clock::now() + hooks.drain;
  *stopped = true;
  listener->StopAccepting();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, hurryOnSignal(signals, hooks), asio::detached);
  // The hook blocks (it waits for builds to stop): a thread of its own.
  auto hook_done = std::make_shared<std::atomic<bool>>(false);
  std::thread([hook = hooks.on_stop, hook_done] {
    if (hook) hook();
    *hook_done = true;
  }).detach();
  asio::steady_timer wait(executor);
  while (!*hook_done || (listener->InFlight() > 0 && std::chrono::steady_clock::now() < deadline)) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (listener->InFlight() > 0) {
    LogWarning("stopping with " + std::to_string(listener->InFlight()) + " requests unanswered");
  }
  static_cast<asio::io_context&>(executor.context()).stop();
}

// SIGHUP reads the certificate and key again (renewals need no restart); a
// pair that does not load leaves the one in use. Files are read on a thread
// of their own, not on an I/O thread, as are the operator's other files
// (`on_reload`). The signal never stops the server.
asio::awaitable<void> reloadOnHangup(std::shared_ptr<asio::signal_set> hangups,
                                     std::shared_ptr<Listener> listener,
                                     std::optional<TlsFiles> tls,
                                     std::function<void()> on_reload) {
  for (;;) {
    error_code ec;
    co_await hangups->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (on_reload) std::thread(on_reload).detach();
    if (!tls) {
      LogInfo("SIGHUP: no TLS certificate to reload");
      continue;
    }
    std::thread([listener, files = *tls] {
      if (Status reloaded = listener->ReloadTls(); !reloaded) {
        LogError("SIGHUP: TLS certificate not reloaded, the one in use stays: " +
                 LogEscape(reloaded.error()));
      } else {
        LogInfo("SIGHUP: TLS certificate reloaded from " + LogEscape(files.cert));
      }
    }).detach();
  }
}

}  // namespace

Status Serve(const std::string& addr, std::shared_ptr<const Router> router,
             const ServerLimits& limits, const StopHooks& hooks,
             const std::optional<TlsFiles>& tls) {
  raiseFileLimit();
  const unsigned thread_count = std::max(2u, std::thread::hardware_concurrency());
  // Not destroyed after an orderly stop: helper threads of requests that the
  // stop cut short may still post to it until the process ends, which the
  // caller lets happen right away.
  auto io_owner = std::make_unique<asio::io_context>(static_cast<int>(thread_count));
  asio::io_context& io = *io_owner;
  auto listener = Listener::Start(io, addr, std::move(router), limits, tls);
  if (!listener) return Error{listener.error()};
  if (tls) LogInfo("serving HTTPS only, with the certificate " + LogEscape(tls->cert));
  auto hangups = std::make_shared<asio::signal_set>(io, SIGHUP);
  asio::co_spawn(io, reloadOnHangup(hangups, *listener, tls, hooks.on_reload), asio::detached);
  LogInfo("listening on " + (*listener)->Address());

  bool stopped = false;
  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  asio::co_spawn(io, stopOnSignals(signals, *listener, &stopped, hooks), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < thread_count; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  if (stopped) {
    static_cast<void>(io_owner.release());
    static_cast<void>(new std::shared_ptr<Listener>(std::move(*listener)));
    return kilnyard::Ok();
  }
  return Error{"accept tcp " + addr + ": " + (*listener)->Failure()};
}

}  // namespace kilnyard::http
