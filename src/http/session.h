// One connection's conversation: requests read under time limits, each
// turned into a Request and run through the Host rules and the router, and
// its reply written, for as long as keep-alive allows.
#pragma once

#include <utility>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "http/message.h"
#include "http/router.h"
#include "http/server_limits.h"

namespace boost::asio::ssl {
class context;
}

namespace kilnyard::http {

// What the sessions of one listener share with it.
struct SessionContext {
  SessionContext(std::shared_ptr<const Router> router, const ServerLimits& limits)
      : router(std::move(router)), limits(limits) {}

  std::shared_ptr<const Router> router;
  ServerLimits limits;
  // Connections being served: counted by whoever starts a session, and
  // given back when the session ends.
  std::atomic<size_t> connections{0};
  // Requests read and not yet answered.
  std::atomic<size_t> in_flight{0};
};

// Serve `socket` until the client leaves, a limit ends the connection or a
// reply cannot keep it open: over TLS with `tls`, plain without. The socket's
// executor must be a strand of its own, which the session shares with its
// watchdog. The caller has added the connection to `context->connections`.
void StartSession(boost::asio::ip::tcp::socket socket,
                  std::shared_ptr<boost::asio::ssl::context> tls,
                  std::shared_ptr<SessionContext> context);

// How a request arrived.
enum class Transport { Plain, Tls };

// Turn a parsed message into a Request (target split into path, escaped path
// and query) and run it through host checks and the router; `peer` is the
// client's address. Exposed so that tests can drive the whole request path
// without sockets.
boost::asio::awaitable<Reply> HandleMessage(const Router& router,
                                            beast_http::request<beast_http::string_body> message,
                                            Transport transport = Transport::Plain,
                                            std::string peer = {});

}  // namespace kilnyard::http
