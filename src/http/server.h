// The HTTP/1.1 server: one acceptor, a pool of I/O threads, one coroutine per
// connection with keep-alive, time limits for slow and idle clients, and a cap
// on connections that keeps file descriptors in reserve for the rest of the
// process.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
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
  // `io`. If accepting fails for good, `io` is stopped.
  static Result<std::shared_ptr<Listener>> Start(boost::asio::io_context& io,
                                                 const std::string& addr,
                                                 std::shared_ptr<const Router> router,
                                                 const ServerLimits& limits = {});
  ~Listener();

  // The bound address as "host:port" ("[v6]:port").
  std::string Address() const;
  unsigned short Port() const;
  // Connections being served now.
  size_t Connections() const;
  // The error that ended accepting, if any.
  std::string Failure() const;

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

// Listen on `addr` and serve `router` until the listener fails; returns that
// error.
Status Serve(const std::string& addr, std::shared_ptr<const Router> router,
             const ServerLimits& limits = {});

// Whether `host` is a syntactically valid Host header value: a DNS-style name
// or IPv4 address, or a bracketed IPv6 address, with an optional :port.
bool IsValidHost(std::string_view host);

// Turn a parsed message into a Request (target split into path, escaped path
// and query) and run it through host checks and the router. Exposed so that
// tests can drive the whole request path without sockets.
boost::asio::awaitable<Reply> HandleMessage(const Router& router,
                                            beast_http::request<beast_http::string_body> message);

}  // namespace kilnyard::http
