#include "http/session.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/connection.h"
#include "http/host.h"
#include "http/reply_writer.h"
#include "util/escape.h"
#include "util/log.h"

namespace kilnyard::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t k_header_limit = size_t{64} * 1024;
constexpr size_t k_body_limit = size_t{1024} * 1024;

Reply badRequest(std::string_view message) {
  Reply reply = TextError(beast_http::status::bad_request, message);
  std::get<StringResponse>(reply).keep_alive(false);
  return reply;
}

// Method and path for log lines; the query is left out because it may carry
// the access token, and control bytes are escaped so that a request cannot
// forge a line.
std::string requestLine(const beast_http::request<beast_http::string_body>& message) {
  std::string_view target = message.target();
  return LogEscape(std::string(message.method_string()) + " " +
                   std::string(target.substr(0, target.find('?'))));
}

// Counts a request for as long as it is handled and answered.
class InFlight {
 public:
  explicit InFlight(std::atomic<size_t>& count) : m_count(count) { ++m_count; }
  ~InFlight() { --m_count; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::atomic<size_t>& m_count;
};

// Counts a connection for as long as its coroutine lives.
class Counted {
 public:
  explicit Counted(std::atomic<size_t>& count) : m_count(count) {}
  ~Counted() { m_count.fetch_sub(1, std::memory_order_relaxed); }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::atomic<size_t>& m_count;
};

// The steps where a TLS connection differs from a plain one.

asio::awaitable<void> handshake(Connection&, Clock::duration, error_code&) { co_return; }

asio::awaitable<void> handshake(TlsConnection& conn, Clock::duration limit, error_code& ec) {
  conn.expireIn(limit);
  co_await conn.stream.async_handshake(asio::ssl::stream_base::server,
                                       asio::redirect_error(asio::use_awaitable, ec));
}

// Until the next request's first bytes, which are read: a read is tried at
// once and then waits in the reactor as registered, where a bare wait for
// readiness would re-register the socket each time. Over TLS a readable
// socket may hold no request yet, and a request may already wait decrypted
// inside the stream, which a read handles too.
template <class Conn>
asio::awaitable<void> waitForRequest(Conn& conn, beast::flat_buffer& buffer, error_code& ec) {
  const size_t n = co_await conn.stream.async_read_some(
      buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
  buffer.commit(n);
}

asio::awaitable<void> closeNotify(Connection&) { co_return; }

// TLS's own end of the conversation, given a second before the socket goes.
asio::awaitable<void> closeNotify(TlsConnection& conn) {
  if (conn.timed_out) co_return;
  conn.expireIn(std::chrono::seconds(1));
  error_code ignored;
  co_await conn.stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
}

template <class Conn>
asio::awaitable<void> session(std::shared_ptr<Conn> conn, std::shared_ptr<SessionContext> state) {
  Counted counted(state->connections);
  const ServerLimits& limits = state->limits;
  constexpr Transport transport =
      std::is_same_v<Conn, TlsConnection> ? Transport::Tls : Transport::Plain;
  beast::flat_buffer buffer;
  error_code peer_error;
  const std::string peer = conn->socket().remote_endpoint(peer_error).address().to_string();
  error_code handshake_error;
  try {
    co_await handshake(*conn, limits.header_timeout, handshake_error);
    for (; !handshake_error;) {
      error_code ec;
      // Idle until the next request's first byte (unless it came already).
      if (buffer.size() == 0) {
        conn->expireIn(limits.idle_timeout);
        co_await waitForRequest(*conn, buffer, ec);
        if (ec) break;
      }
      conn->expireIn(limits.header_timeout);
      beast_http::request_parser<beast_http::string_body> parser;
      parser.header_limit(k_header_limit);
      parser.body_limit(k_body_limit);
      co_await beast_http::async_read_header(conn->stream, buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && parser.get()[beast_http::field::expect] == "100-continue") {
        beast_http::response<beast_http::empty_body> cont{beast_http::status::continue_, 11};
        co_await beast_http::async_write(conn->stream, cont,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && !parser.is_done()) {
        co_await beast_http::async_read(conn->stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      }
      if (conn->timed_out) break;
      if (ec == beast_http::error::end_of_stream || ec == asio::error::eof) break;
      if (ec) {
        // Malformed or oversized requests get a last word before closing.
        if (ec.category() ==
            beast_http::make_error_code(beast_http::error::bad_target).category()) {
          Reply reply =
              ec == beast_http::error::body_limit
                  ? TextError(beast_http::status::payload_too_large, "request body too large")
              : ec == beast_http::error::header_limit
                  ? TextError(beast_http::status::request_header_fields_too_large,
                              "request header fields too large")
                  : TextError(beast_http::status::bad_request, "bad request");
          co_await WriteReply(*conn, reply, false, 11, false, limits.send_stall_timeout);
        }
        break;
      }
      // The handler takes the time it needs (a clone, say); no limit while
      // it runs.
      conn->expireNever();
      const InFlight counted_request(state->in_flight);
      auto message = parser.release();
      const bool head_only = message.method() == beast_http::verb::head;
      const unsigned version = message.version();
      const bool keep_alive = message.keep_alive();
      const std::string line = requestLine(message);
      Reply reply = co_await HandleMessage(*state->router, std::move(message), transport, peer);
      if (auto* abandon = std::get_if<Abandon>(&reply)) {
        LogError("http: abandoned request " + line + ": " + LogEscape(abandon->reason));
        break;
      }
      if (!co_await WriteReply(*conn, reply, head_only, version, keep_alive,
                               limits.send_stall_timeout))
        break;
    }
  } catch (const std::exception& e) {
    LogError(std::string("http: connection failed: ") + e.what());
  }
  // A peer that never finished the handshake gets no close_notify.
  if (!handshake_error) co_await closeNotify(*conn);
  conn->finish();
  error_code ignored;
  conn->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class Conn>
void spawnSession(std::shared_ptr<Conn> conn, std::shared_ptr<SessionContext> context) {
  const ServerLimits& limits = context->limits;
  // Not so short that a connection without a deadline keeps it busy.
  conn->horizon = std::max<Clock::duration>(
      std::min({Clock::duration(limits.header_timeout), Clock::duration(limits.idle_timeout),
                Clock::duration(limits.send_stall_timeout)}),
      std::chrono::milliseconds(100));
  auto strand = conn->stream.get_executor();
  asio::co_spawn(strand, Watchdog(conn), asio::detached);
  asio::co_spawn(strand, session(std::move(conn), std::move(context)), asio::detached);
}

}  // namespace

void StartSession(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                  std::shared_ptr<SessionContext> context) {
  if (tls) {
    spawnSession(std::make_shared<TlsConnection>(std::move(socket), std::move(tls)),
                 std::move(context));
  } else {
    spawnSession(std::make_shared<Connection>(std::move(socket)), std::move(context));
  }
}

asio::awaitable<Reply> HandleMessage(const Router& router,
                                     beast_http::request<beast_http::string_body> message,
                                     Transport transport, std::string peer) {
  auto hosts = message.equal_range(beast_http::field::host);
  const auto host_count = std::distance(hosts.first, hosts.second);
  if (host_count == 0 && message.version() >= 11)
    co_return badRequest("missing required Host header");
  if (host_count > 1) co_return badRequest("too many Host headers");
  if (host_count == 1 && !IsValidHost(hosts.first->value()))
    co_return badRequest("malformed Host header");

  Request req;
  std::string_view target = message.target();
  // Absolute-form targets (sent to proxies) carry their own scheme and host.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() > scheme.size() && target.substr(0, scheme.size()) == scheme) {
      size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  if (target.empty() || target.front() != '/') co_return badRequest("bad request target");
  size_t qmark = target.find('?');
  req.raw_path = std::string(target.substr(0, qmark));
  if (qmark != std::string_view::npos) req.query = std::string(target.substr(qmark + 1));
  auto path = PercentDecode(req.raw_path);
  if (!path) co_return badRequest("invalid URL escape");
  req.path = std::move(*path);
  req.message = std::move(message);
  req.tls = transport == Transport::Tls;
  req.peer = std::move(peer);
  co_return co_await router.Dispatch(std::move(req));
}

}  // namespace kilnyard::http
