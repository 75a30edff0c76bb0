// The HTTP/1.1 server: one acceptor, a pool of I/O threads, one coroutine per
// connection with keep-alive, time limits for slow and idle clients, a cap
// on connections that keeps file descriptors in reserve for the rest of the
// process, an orderly stop on SIGTERM or SIGINT, and HTTPS when configured.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/tls.h"
#include "util/result.h"

namespace kilnyard::http {

struct ServerLimits {
  // From a request's first byte to the end of its header (and of a body, if
  // it has one).
  std::chrono::milliseconds header_timeout{30'000};
  // A connection waiting for its next request, kept-alive or new.
  std::chrono::milliseconds idle_timeout{120'000};
  // A reply whose client takes no byte for this long is dropped; a slow
  // client that keeps taking bytes is never cut.
  std::chrono::milliseconds send_stall_timeout{60'000};
  // Connections served at once; further ones wait in the kernel's backlog.
  // 0: from the descriptor limit, keeping a reserve for builds and saves.
  size_t max_connections = 0;
};

// An acceptor serving `router` on an io_context that its owner runs.
class Listener {
 public:
  // Bind `addr` (":8080", "host:port", "[v6]:port") and start accepting on
  // `io`, over TLS alone when `tls` is given. If accepting fails for good,
  // `io` is stopped.
  static Result<std::shared_ptr<Listener>> Start(boost::asio::io_context& io,
                                                 const std::string& addr,
                                                 std::shared_ptr<const Router> router,
                                                 const ServerLimits& limits = {},
                                                 const std::optional<TlsFiles>& tls = std::nullopt);
  ~Listener();

  // The bound address as "host:port" ("[v6]:port").
  std::string Address() const;
  unsigned short Port() const;
  // Connections being served now.
  size_t Connections() const;
  // Requests read and not yet answered.
  size_t InFlight() const;
  // Refuse new connections from now on; those being served go on.
  void StopAccepting();
  // The error that ended accepting, if any.
  std::string Failure() const;
  // Read the TLS files again; new connections use them, those open keep
  // theirs. On failure the pair in use stays.
  Status ReloadTls();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

// What the server does when SIGTERM or SIGINT asks it to stop.
struct StopHooks {
  // Run on a thread of its own once new connections are refused, while
  // requests in flight go on; the server waits for it to return.
  std::function<void()> on_stop;
  // Run when a second signal comes; the server then stops at once.
  std::function<void()> on_hurry;
  // How long requests in flight may take to finish after the first signal
  // (and at least until on_stop returns).
  std::chrono::milliseconds drain{5000};
};

// Listen on `addr` and serve `router` until the listener fails (returns that
// error) or a signal stops it (as `hooks` say; returns Ok). With `tls`, the
// listener speaks HTTPS only, and SIGHUP reads its files again.
Status Serve(const std::string& addr, std::shared_ptr<const Router> router,
             const ServerLimits& limits = {}, const StopHooks& hooks = {},
             const std::optional<TlsFiles>& tls = std::nullopt);

// Whether `host` is a syntactically valid Host header value: a DNS-style name
// or IPv4 address, or a bracketed IPv6 address, with an optional :port.
bool IsValidHost(std::string_view host);

// How a request arrived.
enum class Transport { Plain, Tls };

// Turn a parsed message into a Request (target split into path, escaped path
// and query) and run it through host checks and the router. Exposed so that
// tests can drive the whole request path without sockets.
boost::asio::awaitable<Reply> HandleMessage(const Router& router,
                                            beast_http::request<beast_http::string_body> message,
                                            Transport transport = Transport::Plain);

}  // namespace kilnyard::http
