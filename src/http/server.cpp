#include "http/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/http_date.h"
#include "http/listen_addr.h"
#include "http/tls.h"
#include "http/url.h"
#include "util/escape.h"
#include "util/fs.h"
#include "util/log.h"

namespace kilnyard::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t k_header_limit = size_t{64} * 1024;
constexpr size_t k_body_limit = size_t{1024} * 1024;

bool isRegNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isV6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// IMF-fixdate of the current second, cached per thread.
const std::string& httpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = FormatHttpDate(now);
    cached_at = now;
  }
  return cached;
}

Reply badRequest(std::string_view message) {
  Reply reply = TextError(beast_http::status::bad_request, message);
  std::get<StringResponse>(reply).keep_alive(false);
  return reply;
}

using Clock = std::chrono::steady_clock;

// One connection: its stream (plain TCP, or TLS over it), and the deadline
// that a watchdog on the same strand enforces by closing the socket, which
// ends whatever operation is pending. Moving the deadline later costs only a
// clock read; moving it earlier wakes the watchdog.
template <class Stream>
struct BasicConnection {
  explicit BasicConnection(tcp::socket socket)
      : stream(std::move(socket)), timer(stream.get_executor()) {}
  // Over TLS: the context is kept for as long as the connection lives, as a
  // reload may replace the listener's.
  BasicConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
      : tls_context(std::move(context)),
        stream(std::move(socket), *tls_context),
        timer(stream.get_executor()) {}

  tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }

  void expireIn(Clock::duration limit) { expireAt(Clock::now() + limit); }
  void expireNever() { deadline = Clock::time_point::max(); }
  void expireAt(Clock::time_point at) {
    const bool earlier = at < deadline;
    deadline = at;
    if (earlier) timer.cancel();
  }
  void finish() {
    done = true;
    timer.cancel();
  }

  std::shared_ptr<asio::ssl::context> tls_context;
  Stream stream;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool done = false;
  bool timed_out = false;
};

using Connection = BasicConnection<beast::tcp_stream>;
using TlsConnection = BasicConnection<beast::ssl_stream<beast::tcp_stream>>;

template <class Conn>
asio::awaitable<void> watchdog(std::shared_ptr<Conn> conn) {
  while (!conn->done) {
    conn->timer.expires_at(conn->deadline);
    error_code ec;
    co_await conn->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (conn->done) break;
    if (Clock::now() >= conn->deadline) {
      conn->timed_out = true;
      error_code ignored;
      conn->socket().close(ignored);
      break;
    }
  }
}

// Write `res` (or its header alone), one piece at a time so that each piece
// the client takes moves the stall deadline on.
template <class Conn, class Body>
asio::awaitable<void> writeMessage(Conn& conn, beast_http::response<Body>& res, bool head_only,
                                   Clock::duration stall, error_code& ec) {
  res.set(beast_http::field::date, httpDate());
  beast_http::response_serializer<Body> sr{res};
  if (head_only) sr.split(true);
  while (!ec && !(head_only ? sr.is_header_done() : sr.is_done())) {
    conn.expireIn(stall);
    co_await beast_http::async_write_some(conn.stream, sr,
                                          asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Send `length` bytes of `fd` from `offset` with sendfile(2), waiting for
// the socket to drain when the kernel's buffer is full.
asio::awaitable<void> sendFileRange(Connection& conn, int fd, uint64_t offset, uint64_t length,
                                    Clock::duration stall, error_code& ec) {
  constexpr uint64_t k_max_call = 1 << 30;
  // Yield now and then so that a fast reader cannot hold the thread.
  constexpr uint64_t k_fair_share = 16 << 20;
  tcp::socket& socket = conn.stream.socket();
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  uint64_t since_yield = 0;
  conn.expireIn(stall);
  while (!ec && length > 0) {
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket.native_handle(), fd, &off, std::min(length, k_max_call));
    if (n > 0) {
      conn.expireIn(stall);
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      if ((since_yield += static_cast<uint64_t>(n)) >= k_fair_share) {
        since_yield = 0;
        co_await asio::post(socket.get_executor(), asio::use_awaitable);
      }
    } else if (n == 0) {
      // The file shrank under us: the promised length cannot be kept.
      ec = asio::error::eof;
    } else if (errno == EAGAIN) {
      since_yield = 0;
      co_await socket.async_wait(tcp::socket::wait_write,
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else if (errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
    }
  }
}

template <class Conn>
asio::awaitable<void> writeBuffer(Conn& conn, std::string_view data, Clock::duration stall,
                                  error_code& ec) {
  while (!ec && !data.empty()) {
    conn.expireIn(stall);
    const size_t n = co_await conn.stream.async_write_some(
        asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    data.remove_prefix(n);
  }
}

// sendfile(2) cannot encrypt: over TLS the range is read in pieces and
// written through the stream. Reads come from the page cache as sendfile's
// would.
asio::awaitable<void> sendFileRange(TlsConnection& conn, int fd, uint64_t offset, uint64_t length,
                                    Clock::duration stall, error_code& ec) {
  constexpr size_t k_piece = size_t{64} * 1024;
  std::vector<char> piece(static_cast<size_t>(std::min<uint64_t>(length, k_piece)));
  while (!ec && length > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
    const ssize_t n = ::pread(fd, piece.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else if (n == 0) {
      // The file shrank under us: the promised length cannot be kept.
      ec = asio::error::eof;
    } else {
      co_await writeBuffer(conn, std::string_view(piece.data(), static_cast<size_t>(n)), stall, ec);
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
  }
}

// The body of `reply`, after its header.
template <class Conn>
asio::awaitable<void> sendFileParts(Conn& conn, const FileReply& reply, Clock::duration stall,
                                    error_code& ec) {
  for (const FileReply::Part& part : reply.parts) {
    if (ec) co_return;
    co_await writeBuffer(conn, part.prefix, stall, ec);
    if (!ec) co_await sendFileRange(conn, *reply.fd, part.offset, part.length, stall, ec);
  }
  if (!ec) co_await writeBuffer(conn, reply.trailer, stall, ec);
}

// The header of `reply`, then its body as it comes; returns whether the
// connection may stay open. The stall limit applies to each write; waiting
// for the body's next piece is not the client's doing and has none.
template <class Conn>
asio::awaitable<bool> writeStream(Conn& conn, StreamReply& reply, bool head_only, unsigned version,
                                  bool keep_alive, Clock::duration stall) {
  error_code ec;
  beast_http::response<beast_http::empty_body> res{std::move(reply.header)};
  res.version(version);
  const bool sized = res.has_content_length();
  const bool chunked = !sized && version >= 11;
  // Without a length or chunks, only the end of the connection ends the body.
  const bool keep = keep_alive && res.keep_alive() && (sized || chunked);
  res.keep_alive(keep);
  if (chunked) res.chunked(true);
  co_await writeMessage(conn, res, true, stall, ec);
  if (ec) co_return false;
  if (head_only || !reply.body) co_return keep;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    conn.expireNever();
    BodyStream::Next next = co_await reply.body->Read();
    size_t size = 0;
    for (const BodyPiece& piece : next.pieces) size += piece.data.size();
    if (size > 0) {
      // RFC 9112 7.1: chunk-size in hex, CRLF, the data, CRLF.
      char size_line[24];
      buffers.clear();
      if (chunked) {
        const int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
        buffers.emplace_back(size_line, static_cast<size_t>(size_len));
      }
      for (const BodyPiece& piece : next.pieces) {
        if (!piece.data.empty()) buffers.emplace_back(piece.data.data(), piece.data.size());
      }
      if (chunked) buffers.emplace_back("\r\n", 2);
      conn.expireIn(stall);
      co_await asio::async_write(conn.stream, buffers,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (next.state == BodyStream::State::Failed) co_return false;
    if (next.state == BodyStream::State::End) break;
  }
  if (chunked) {
    // The last chunk, with no trailer fields.
    conn.expireIn(stall);
    co_await asio::async_write(conn.stream, asio::buffer("0\r\n\r\n", 5),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return keep && !ec;
}

// Write `reply`; returns whether the connection stays open.
template <class Conn>
asio::awaitable<bool> writeReply(Conn& conn, Reply& reply, bool head_only, unsigned version,
                                 bool keep_alive, Clock::duration stall) {
  error_code ec;
  bool keep = false;
  if (auto* res = std::get_if<StringResponse>(&reply)) {
    res->version(version);
    keep = keep_alive && res->keep_alive();
    res->keep_alive(keep);
    // RFC 9110 8.6: a 304 must not announce a length other than the 200's.
    if (res->result() != beast_http::status::not_modified) res->prepare_payload();
    co_await writeMessage(conn, *res, head_only, stall, ec);
  } else if (auto* file = std::get_if<FileResponse>(&reply)) {
    file->version(version);
    keep = keep_alive && file->keep_alive();
    file->keep_alive(keep);
    co_await writeMessage(conn, *file, head_only, stall, ec);
  } else if (auto* sent = std::get_if<FileReply>(&reply)) {
    beast_http::response<beast_http::empty_body> head{std::move(sent->header)};
    head.version(version);
    keep = keep_alive && head.keep_alive();
    head.keep_alive(keep);
    co_await writeMessage(conn, head, true, stall, ec);
    if (!head_only && !ec) co_await sendFileParts(conn, *sent, stall, ec);
  } else if (auto* streamed = std::get_if<StreamReply>(&reply)) {
    co_return co_await writeStream(conn, *streamed, head_only, version, keep_alive, stall);
  }
  co_return keep && !ec;
}

// Method and path for log lines; the query is left out because it may carry
// the access token, and control bytes are escaped so that a request cannot
// forge a line.
std::string requestLine(const beast_http::request<beast_http::string_body>& message) {
  std::string_view target = message.target();
  return LogEscape(std::string(message.method_string()) + " " +
                   std::string(target.substr(0, target.find('?'))));
}

}  // namespace

struct Listener::State {
  State(asio::io_context& io, std::shared_ptr<const Router> router, const ServerLimits& limits)
      : io(io), acceptor(io), router(std::move(router)), limits(limits) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  std::atomic<size_t> connections{0};
  // Requests read and not yet answered.
  std::atomic<size_t> in_flight{0};
  std::atomic<bool> closing{false};
  mutable std::mutex failure_mutex;
  std::string failure;  // guarded by failure_mutex
  // Set when the listener speaks TLS; the context is replaced by a reload.
  std::optional<TlsFiles> tls_files;
  mutable std::mutex tls_mutex;
  std::shared_ptr<asio::ssl::context> tls;  // guarded by tls_mutex

  std::shared_ptr<asio::ssl::context> currentTls() const {
    std::lock_guard lock(tls_mutex);
    return tls;
  }
};

namespace {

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

// Until the next request's first byte.
asio::awaitable<void> waitForRequest(Connection& conn, beast::flat_buffer&, error_code& ec) {
  co_await conn.stream.socket().async_wait(tcp::socket::wait_read,
                                           asio::redirect_error(asio::use_awaitable, ec));
}

// Over TLS a readable socket may hold no request yet, and a request may
// already wait decrypted inside the stream: read its first bytes instead.
asio::awaitable<void> waitForRequest(TlsConnection& conn, beast::flat_buffer& buffer,
                                     error_code& ec) {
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
asio::awaitable<void> session(std::shared_ptr<Conn> conn, std::shared_ptr<Listener::State> state) {
  Counted counted(state->connections);
  const ServerLimits& limits = state->limits;
  constexpr Transport transport =
      std::is_same_v<Conn, TlsConnection> ? Transport::Tls : Transport::Plain;
  beast::flat_buffer buffer;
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
          co_await writeReply(*conn, reply, false, 11, false, limits.send_stall_timeout);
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
      Reply reply = co_await HandleMessage(*state->router, std::move(message), transport);
      if (auto* abandon = std::get_if<Abandon>(&reply)) {
        LogError("http: abandoned request " + line + ": " + LogEscape(abandon->reason));
        break;
      }
      if (!co_await writeReply(*conn, reply, head_only, version, keep_alive,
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

// Each connection on a strand of its own, shared with its watchdog.
template <class Conn>
void spawnSession(std::shared_ptr<Conn> conn, std::shared_ptr<Listener::State> state) {
  auto strand = conn->stream.get_executor();
  asio::co_spawn(strand, watchdog(conn), asio::detached);
  asio::co_spawn(strand, session(std::move(conn), std::move(state)), asio::detached);
}

bool isTemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// How many connections to serve at once: each may hold a socket and a file
// being sent, and a reserve of descriptors stays free for clones, make runs
// and saves, so that a flood of clients cannot make a save fail.
size_t connectionCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const size_t total = static_cast<size_t>(limit.rlim_cur);
  const size_t reserve = std::max<size_t>(32, total / 4);
  return total > reserve + 2 ? (total - reserve) / 2 : 1;
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::State> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  const size_t cap = state->limits.max_connections;
  for (;;) {
    error_code ec;
    // At the cap, leave new connections in the kernel's backlog.
    while (state->connections.load(std::memory_order_relaxed) >= cap && !state->closing) {
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Each connection on a strand of its own, shared with its watchdog.
    tcp::socket socket(asio::make_strand(state->io));
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (state->closing) break;
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        std::lock_guard lock(state->failure_mutex);
        state->failure = ec.message();
        break;
      }
      // Out of descriptors or similar: wait and retry instead of ending the
      // process, so a flood of connections cannot stop the server.
      delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                 : std::min(delay * 2, std::chrono::milliseconds(1000));
      LogError("http: accept error: " + ec.message() + "; retrying in " +
               std::to_string(delay.count()) + "ms");
      backoff.expires_after(delay);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    state->connections.fetch_add(1, std::memory_order_relaxed);
    if (std::shared_ptr<asio::ssl::context> tls = state->currentTls()) {
      spawnSession(std::make_shared<TlsConnection>(std::move(socket), std::move(tls)), state);
    } else {
      spawnSession(std::make_shared<Connection>(std::move(socket)), state);
    }
  }
  if (!state->closing) state->io.stop();
}

// Endpoints for `addr`; an empty host means every interface.
Result<std::vector<tcp::endpoint>> resolveAddr(asio::io_context& io, const std::string& addr) {
  Result<ListenAddr> parsed = ParseListenAddr(addr);
  if (!parsed) return Error{parsed.error()};
  const std::string& host = parsed->host;
  const std::string port = std::to_string(parsed->port);
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  tcp::resolver resolver(io);
  auto flags = tcp::resolver::passive | tcp::resolver::address_configured;
  if (host.empty()) {
    auto results = resolver.resolve(tcp::v6(), "::", port, flags, ec);
    if (ec || results.empty()) results = resolver.resolve(tcp::v4(), "0.0.0.0", port, flags, ec);
    if (!ec && !results.empty()) endpoints.push_back(results.begin()->endpoint());
  } else {
    auto results = resolver.resolve(host, port, flags, ec);
    if (!ec && !results.empty()) endpoints.push_back(results.begin()->endpoint());
  }
  if (ec || endpoints.empty())
    return Error{"listen tcp " + addr + ": " + (ec ? ec.message() : "no such host")};
  return endpoints;
}

void raiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (host.size() > 300) return false;
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!isV6Char(c)) return false;
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (char c : name) {
      if (!isRegNameChar(c)) return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

asio::awaitable<Reply> HandleMessage(const Router& router,
                                     beast_http::request<beast_http::string_body> message,
                                     Transport transport) {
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
  co_return co_await router.Dispatch(std::move(req));
}

Result<std::shared_ptr<Listener>> Listener::Start(asio::io_context& io, const std::string& addr,
                                                  std::shared_ptr<const Router> router,
                                                  const ServerLimits& limits,
                                                  const std::optional<TlsFiles>& tls) {
  auto endpoints = resolveAddr(io, addr);
  if (!endpoints) return Error{endpoints.error()};
  const tcp::endpoint endpoint = endpoints->front();

  auto state = std::make_shared<State>(io, std::move(router), limits);
  if (tls) {
    auto context = LoadTlsContext(*tls);
    if (!context) return Error{context.error()};
    state->tls_files = tls;
    state->tls = std::move(*context);
  }
  if (state->limits.max_connections == 0) state->limits.max_connections = connectionCap();
  tcp::acceptor& acceptor = state->acceptor;
  error_code ec;
  auto fail = [&](std::string_view what) {
    return SysError("listen tcp", addr + ": " + std::string(what), ec.value());
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  asio::co_spawn(io, acceptLoop(state), asio::detached);
  return std::shared_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  // The accept loop sees the flag once its pending accept is cancelled.
  m_state->closing = true;
  asio::post(m_state->io, [state = m_state] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

std::string Listener::Address() const {
  error_code ec;
  const tcp::endpoint bound = m_state->acceptor.local_endpoint(ec);
  const std::string host = bound.address().to_string();
  return (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
}

unsigned short Listener::Port() const {
  error_code ec;
  return m_state->acceptor.local_endpoint(ec).port();
}

size_t Listener::Connections() const {
  return m_state->connections.load(std::memory_order_relaxed);
}

std::string Listener::Failure() const {
  std::lock_guard lock(m_state->failure_mutex);
  return m_state->failure;
}

namespace {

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

}  // namespace

void Listener::StopAccepting() {
  m_state->closing = true;
  asio::post(m_state->io, [state = m_state] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
}

size_t Listener::InFlight() const { return m_state->in_flight.load(); }

Status Listener::ReloadTls() {
  if (!m_state->tls_files) return Error{"the listener does not speak TLS"};
  auto context = LoadTlsContext(*m_state->tls_files);
  if (!context) return Error{context.error()};
  std::lock_guard lock(m_state->tls_mutex);
  m_state->tls = std::move(*context);
  return kilnyard::Ok();
}

namespace {

// SIGHUP reads the certificate and key again (renewals need no restart); a
// pair that does not load leaves the one in use. Files are read on a thread
// of their own, not on an I/O thread.
asio::awaitable<void> reloadOnHangup(std::shared_ptr<asio::signal_set> hangups,
                                     std::shared_ptr<Listener> listener, TlsFiles files) {
  for (;;) {
    error_code ec;
    co_await hangups->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::thread([listener, files] {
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
  if (tls) {
    LogInfo("serving HTTPS only, with the certificate " + LogEscape(tls->cert));
    auto hangups = std::make_shared<asio::signal_set>(io, SIGHUP);
    asio::co_spawn(io, reloadOnHangup(hangups, *listener, *tls), asio::detached);
  }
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
