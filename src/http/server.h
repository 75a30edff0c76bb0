// The HTTP/1.1 server: one acceptor, a pool of I/O threads, one coroutine per
// connection with keep-alive, and an orderly stop on SIGTERM or SIGINT. No
// read, write or idle time limits are set; thousands of idle connections
// cost only their sockets.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/result.h"

namespace kilnyard::http {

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

// Listen on `addr` (":8080", "host:port", "[v6]:port") and serve `router`
// until the listener fails (returns that error) or a signal stops it (as
// `hooks` say; returns Ok).
Status Serve(const std::string& addr, std::shared_ptr<const Router> router,
             const StopHooks& hooks = {});

// Whether `host` is a syntactically valid Host header value: a DNS-style name
// or IPv4 address, or a bracketed IPv6 address, with an optional :port.
bool IsValidHost(std::string_view host);

// Turn a parsed message into a Request (target split into path, escaped path
// and query) and run it through host checks and the router. Exposed so that
// tests can drive the whole request path without sockets.
boost::asio::awaitable<Reply> HandleMessage(const Router& router,
                                            beast_http::request<beast_http::string_body> message);

}  // namespace kilnyard::http
