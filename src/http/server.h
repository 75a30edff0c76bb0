// The HTTP/1.1 server: one acceptor, a pool of I/O threads, one coroutine per
// connection with keep-alive. No read, write or idle time limits are set;
// thousands of idle connections cost only their sockets.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "util/result.h"

namespace kilnyard::http {

// Listen on `addr` (":8080", "host:port", "[v6]:port") and serve `router`
// until the listener fails; returns that error.
Status Serve(const std::string& addr, std::shared_ptr<const Router> router);

// Whether `host` is a syntactically valid Host header value: a DNS-style name
// or IPv4 address, or a bracketed IPv6 address, with an optional :port.
bool IsValidHost(std::string_view host);

// Turn a parsed message into a Request (target split into path, escaped path
// and query) and run it through host checks and the router. Exposed so that
// tests can drive the whole request path without sockets.
boost::asio::awaitable<Reply> HandleMessage(const Router& router,
                                            beast_http::request<beast_http::string_body> message);

}  // namespace kilnyard::http
