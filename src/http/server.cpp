#include "http/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <cerrno>
#include <ctime>
#include <thread>
#include <vector>

#include "http/http_date.h"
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

asio::awaitable<void> session(tcp::socket socket, std::shared_ptr<const Router> router) {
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

struct ServeState {
  error_code error;
};

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                 std::shared_ptr<ServeState> state) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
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
    asio::co_spawn(socket.get_executor(), session(std::move(socket), router), asio::detached);
  }
  static_cast<asio::io_context&>(executor.context()).stop();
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

Status Serve(const std::string& addr, std::shared_ptr<const Router> router) {
  raiseFileLimit();
  const unsigned thread_count = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(thread_count));
  auto endpoints = resolveAddr(io, addr);
  if (!endpoints) return Error{endpoints.error()};
  const tcp::endpoint endpoint = endpoints->front();

  tcp::acceptor acceptor(io);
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

  auto state = std::make_shared<ServeState>();
  asio::co_spawn(io, acceptLoop(std::move(acceptor), router, state), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < thread_count; ++i) threads.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  return Error{"accept tcp " + addr + ": " + state->error.message()};
}

}  // namespace kilnyard::http
