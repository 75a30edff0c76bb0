#include "http/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <thread>
#include <vector>

#include "http/http_date.h"
#include "http/offload.h"
#include "http/url.h"
#include "util/fs.h"
#include "util/log.h"

namespace kilnyard::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t k_header_limit = 64 * 1024;
constexpr size_t k_body_limit = 1024 * 1024;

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

template <class Body>
asio::awaitable<void> writeMessage(beast::tcp_stream& stream, beast_http::response<Body>& res,
                                   bool head_only, error_code& ec) {
  res.set(beast_http::field::date, httpDate());
  beast_http::response_serializer<Body> sr{res};
  if (head_only) {
    co_await beast_http::async_write_header(stream, sr,
                                            asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await beast_http::async_write(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Send `length` bytes of `fd` from `offset` with sendfile(2), waiting for
// the socket to drain when the kernel's buffer is full.
asio::awaitable<void> sendFileRange(tcp::socket& socket, int fd, uint64_t offset, uint64_t length,
                                    error_code& ec) {
  constexpr uint64_t k_max_call = 1 << 30;
  // Yield now and then so that a fast reader cannot hold the thread.
  constexpr uint64_t k_fair_share = 16 << 20;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  uint64_t since_yield = 0;
  while (!ec && length > 0) {
    off_t off = static_cast<off_t>(offset);
    ssize_t n = ::sendfile(socket.native_handle(), fd, &off, std::min(length, k_max_call));
    if (n > 0) {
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

// The body of `reply`, after its header.
asio::awaitable<void> sendFileParts(beast::tcp_stream& stream, const FileReply& reply,
                                    error_code& ec) {
  for (const FileReply::Part& part : reply.parts) {
    if (ec) co_return;
    if (!part.prefix.empty()) {
      co_await asio::async_write(stream, asio::buffer(part.prefix),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) co_await sendFileRange(stream.socket(), *reply.fd, part.offset, part.length, ec);
  }
  if (!ec && !reply.trailer.empty()) {
    co_await asio::async_write(stream, asio::buffer(reply.trailer),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The header of `reply`, then its body as it comes; returns whether the
// connection may stay open.
asio::awaitable<bool> writeStream(beast::tcp_stream& stream, StreamReply& reply, bool head_only,
                                  unsigned version, bool keep_alive) {
  error_code ec;
  beast_http::response<beast_http::empty_body> res{std::move(reply.header)};
  res.version(version);
  const bool sized = res.has_content_length();
  const bool chunked = !sized && version >= 11;
  // Without a length or chunks, only the end of the connection ends the body.
  const bool keep = keep_alive && res.keep_alive() && (sized || chunked);
  res.keep_alive(keep);
  if (chunked) res.chunked(true);
  co_await writeMessage(stream, res, true, ec);
  if (ec) co_return false;
  if (head_only || !reply.body) co_return keep;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    BodyStream::Next next = co_await reply.body->Read();
    size_t size = 0;
    for (const BodyPiece& piece : next.pieces) size += piece.data.size();
    if (size > 0) {
      // RFC 9112 7.1: chunk-size in hex, CRLF, the data, CRLF.
      char size_line[24];
      int size_len = 0;
      buffers.clear();
      if (chunked) {
        size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
        buffers.emplace_back(size_line, static_cast<size_t>(size_len));
      }
      for (const BodyPiece& piece : next.pieces) {
        if (!piece.data.empty()) buffers.emplace_back(piece.data.data(), piece.data.size());
      }
      if (chunked) buffers.emplace_back("\r\n", 2);
      co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (next.state == BodyStream::State::Failed) co_return false;
    if (next.state == BodyStream::State::End) break;
  }
  if (chunked) {
    // The last chunk, with no trailer fields.
    co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return keep && !ec;
}

// Write `reply`; returns whether the connection stays open.
asio::awaitable<bool> writeReply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                 unsigned version, bool keep_alive) {
  error_code ec;
  bool keep = false;
  if (auto* res = std::get_if<StringResponse>(&reply)) {
    res->version(version);
    keep = keep_alive && res->keep_alive();
    res->keep_alive(keep);
    // RFC 9110 8.6: a 304 must not announce a length other than the 200's.
    if (res->result() != beast_http::status::not_modified) res->prepare_payload();
    co_await writeMessage(stream, *res, head_only, ec);
  } else if (auto* file = std::get_if<FileResponse>(&reply)) {
    file->version(version);
    keep = keep_alive && file->keep_alive();
    file->keep_alive(keep);
    co_await writeMessage(stream, *file, head_only, ec);
  } else if (auto* sent = std::get_if<FileReply>(&reply)) {
    beast_http::response<beast_http::empty_body> res{std::move(sent->header)};
    res.version(version);
    keep = keep_alive && res.keep_alive();
    res.keep_alive(keep);
    co_await writeMessage(stream, res, true, ec);
    if (!head_only && !ec) co_await sendFileParts(stream, *sent, ec);
  } else if (auto* streamed = std::get_if<StreamReply>(&reply)) {
    co_return co_await writeStream(stream, *streamed, head_only, version, keep_alive);
  }
  co_return keep && !ec;
}

// Method and path for log lines; the query is left out because it may carry
// the access token.
std::string requestLine(const beast_http::request<beast_http::string_body>& message) {
  std::string_view target = message.target();
  return std::string(message.method_string()) + " " +
         std::string(target.substr(0, target.find('?')));
}

struct ServeState {
  explicit ServeState(asio::io_context& io_) : io(io_), acceptor(io_) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  error_code error;
  std::atomic<bool> stopping{false};
  // Requests read and not yet answered.
  std::atomic<size_t> in_flight{0};
};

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

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router,
                              std::shared_ptr<ServeState> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  try {
    for (;;) {
      beast_http::request_parser<beast_http::string_body> parser;
      parser.header_limit(k_header_limit);
      parser.body_limit(k_body_limit);
      error_code ec;
      co_await beast_http::async_read_header(stream, buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && parser.get()[beast_http::field::expect] == "100-continue") {
        beast_http::response<beast_http::empty_body> cont{beast_http::status::continue_, 11};
        co_await beast_http::async_write(stream, cont,
                                         asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && !parser.is_done()) {
        co_await beast_http::async_read(stream, buffer, parser,
                                        asio::redirect_error(asio::use_awaitable, ec));
      }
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
          co_await writeReply(stream, reply, false, 11, false);
        }
        break;
      }
      const InFlight counted(state->in_flight);
      auto message = parser.release();
      const bool head_only = message.method() == beast_http::verb::head;
      const unsigned version = message.version();
      const bool keep_alive = message.keep_alive();
      const std::string line = requestLine(message);
      Reply reply = co_await HandleMessage(*router, std::move(message));
      if (auto* abandon = std::get_if<Abandon>(&reply)) {
        LogError("http: abandoned request " + line + ": " + abandon->reason);
        break;
      }
      if (!co_await writeReply(stream, reply, head_only, version, keep_alive)) break;
    }
  } catch (const std::exception& e) {
    LogError(std::string("http: connection failed: ") + e.what());
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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

asio::awaitable<void> acceptLoop(std::shared_ptr<const Router> router,
                                 std::shared_ptr<ServeState> state) {
  tcp::acceptor& acceptor = state->acceptor;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Closed by the stop: the rest is up to stopOnSignals.
    if (state->stopping) co_return;
    if (ec) {
      if (!isTemporaryAcceptError(ec)) {
        state->error = ec;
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
    asio::co_spawn(socket.get_executor(), session(std::move(socket), router, state),
                   asio::detached);
  }
  static_cast<asio::io_context&>(executor.context()).stop();
}

int runStopHook(std::function<void()> hook) {
  if (hook) hook();
  return 0;
}

// A second signal: the stop is hurried and the process ends at once.
asio::awaitable<void> hurryOnSignal(std::shared_ptr<asio::signal_set> signals, StopHooks hooks) {
  error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  LogWarning("second signal: stopping now");
  if (hooks.on_hurry) hooks.on_hurry();
  std::fflush(nullptr);
  std::_Exit(1);
}

// The orderly stop: no new connections, the stop hook run beside requests
// in flight, which get `drain` to finish; then the I/O threads end.
asio::awaitable<void> stopOnSignals(std::shared_ptr<asio::signal_set> signals,
                                    std::shared_ptr<ServeState> state, StopHooks hooks) {
  error_code ec;
  const int signal = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  LogInfo(std::string("received ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
  const auto deadline = std::chrono::steady_clock::now() + hooks.drain;
  state->stopping = true;
  error_code ignored;
  state->acceptor.close(ignored);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, hurryOnSignal(signals, hooks), asio::detached);
  co_await RunBlocking(std::bind(runStopHook, hooks.on_stop));
  asio::steady_timer wait(executor);
  while (state->in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state->in_flight > 0) {
    LogWarning("stopping with " + std::to_string(state->in_flight) + " requests unanswered");
  }
  state->io.stop();
}

// Endpoints for `addr`; an empty host means every interface.
Result<std::vector<tcp::endpoint>> resolveAddr(asio::io_context& io, const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return Error{"listen tcp " + addr + ": address " + addr + ": missing port in address"};
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos)
      return Error{"listen tcp " + addr + ": address " + addr + ": missing port in address"};
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos)
      return Error{"listen tcp " + addr + ": address " + addr + ": too many colons in address"};
  }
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
                                     beast_http::request<beast_http::string_body> message) {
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
  co_return co_await router.Dispatch(std::move(req));
}

Status Serve(const std::string& addr, std::shared_ptr<const Router> router,
             const StopHooks& hooks) {
  raiseFileLimit();
  const unsigned thread_count = std::max(2u, std::thread::hardware_concurrency());
  // Not destroyed after an orderly stop: helper threads of requests that the
  // stop cut short may still post to it until the process ends, which the
  // caller lets happen right away.
  auto io_owner = std::make_unique<asio::io_context>(static_cast<int>(thread_count));
  asio::io_context& io = *io_owner;
  auto endpoints = resolveAddr(io, addr);
  if (!endpoints) return Error{endpoints.error()};
  const tcp::endpoint endpoint = endpoints->front();

  auto state = std::make_shared<ServeState>(io);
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
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  LogInfo("listening on " +
          (bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                   : bound.address().to_string()) +
          ":" + std::to_string(bound.port()));

  auto signals = std::make_shared<asio::signal_set>(io, SIGINT, SIGTERM);
  asio::co_spawn(io, stopOnSignals(signals, state, hooks), asio::detached);
  asio::co_spawn(io, acceptLoop(router, state), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < thread_count; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  if (state->stopping) {
    static_cast<void>(io_owner.release());
    return kilnyard::Ok();
  }
  return Error{"accept tcp " + addr + ": " + state->error.message()};
}

}  // namespace kilnyard::http
