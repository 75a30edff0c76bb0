/*
 * Sends one HTTP or HTTPS request and waits for its reply by running an io_context on the calling
 * thread. Send parses the URL, builds the request, then starts a coroutine that resolves,
 * connects, does the TLS handshake if needed, writes and reads. A timer runs beside it, and both
 * share an Exchange: the coroutine's completion cancels the timer, while the deadline closes the
 * socket under the coroutine. Abort reaches the same close through m_close, posted to the
 * io_context so that it runs on Send's thread.
 */
#include "http/client.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

#include "util/number.h"

namespace kilnyard::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// One request's connection and its parts, shared by the coroutine and the
// deadline's timer.
struct Exchange {
  // Exactly one of plain and tls_stream is filled, and later steps take a set tls_stream to mean
  // HTTPS.
  explicit Exchange(asio::io_context& ioc, asio::ssl::context& tls_context, bool tls)
      : resolver(ioc), timer(ioc) {
    if (tls) {
      tls_stream.emplace(ioc, tls_context);
    } else {
      plain.emplace(ioc);
    }
  }
  beast::tcp_stream& lowest() { return tls_stream ? beast::get_lowest_layer(*tls_stream) : *plain; }
  // Makes the pending step complete with an error: cancelling the resolver ends a lookup, closing
  // the socket ends a connect, handshake, write or read. The coroutine then runs to its own end.
  void close() {
    resolver.cancel();
    beast::error_code ignored;
    lowest().socket().close(ignored);
  }

  tcp::resolver resolver;
  asio::steady_timer timer;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_stream;
  bool timed_out = false;
  bool done = false;
  std::optional<Result<ClientReply>> result;
};

std::string describe(std::string_view what, const ClientUrl& url, const beast::error_code& ec) {
  return std::string(what) + " " + url.host + ":" + url.port + ": " + ec.message();
}

template <class Stream>
asio::awaitable<Result<ClientReply>> writeAndRead(Stream& stream,
                                                  bhttp::request<bhttp::string_body>& req,
                                                  const ClientUrl& url) {
  beast::error_code ec;
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{describe("send to", url, ec)};
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Past this bound the read ends with body_limit, which the check below lets through once the
  // head is parsed, so the status still reaches the caller.
  parser.body_limit(Client::k_reply_limit);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A reply cut short past its head still tells how the request went.
  if (ec && !(ec == bhttp::error::body_limit && parser.is_header_done())) {
    co_return Error{describe("read reply from", url, ec)};
  }
  ClientReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// The parameters are held by value since the coroutine goes on after the call that created it has
// returned; ex keeps the streams alive for it.
asio::awaitable<Result<ClientReply>> steps(std::shared_ptr<Exchange> ex, ClientUrl url,
                                           bhttp::request<bhttp::string_body> req) {
  beast::error_code ec;
  auto endpoints = co_await ex->resolver.async_resolve(
      url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{describe("resolve", url, ec)};
  co_await ex->lowest().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{describe("connect to", url, ec)};
  if (!ex->tls_stream) co_return co_await writeAndRead(*ex->plain, req, url);

  auto& stream = *ex->tls_stream;
  // SNI, and the certificate checked against the host we asked for.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return Error{"TLS with " + url.host + ": cannot set the server name"};
  }
  // Both settings must come before the handshake, as that is when the certificate is checked; a
  // mismatch then shows up as a handshake error.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{describe("TLS handshake with", url, ec)};
  co_return co_await writeAndRead(stream, req, url);
}

// co_spawn wants a result it can default-construct: the outcome is left in
// the exchange instead.
asio::awaitable<void> exchange(std::shared_ptr<Exchange> ex, ClientUrl url,
                               bhttp::request<bhttp::string_body> req) {
  ex->result = co_await steps(ex, std::move(url), std::move(req));
}

// Named, not written inside a coroutine: the completion of one exchange.
auto onDone(const std::shared_ptr<Exchange>& ex) {
  return [ex](const std::exception_ptr& failed) {
    ex->done = true;
    // Without this the timer would stay pending, and run() in Send would not return before the
    // deadline.
    ex->timer.cancel();
    if (failed) ex->result = Error{"request failed"};
  };
}

auto onDeadline(const std::shared_ptr<Exchange>& ex) {
  return [ex](const beast::error_code& ec) {
    // ec is set when the timer was cancelled. done covers an expiry already queued when the
    // exchange ended, which cancel can no longer stop.
    if (ec || ex->done) return;
    ex->timed_out = true;
    ex->close();
  };
}

}  // namespace

Result<ClientUrl> ParseClientUrl(std::string_view url) {
  ClientUrl out;
  if (url.starts_with("https://")) {
    out.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return Error{"URL must start with http:// or https://"};
  }
  const size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : url.substr(end);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) {
    return Error{"URL must not hold user information"};
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"URL has an unclosed IPv6 address"};
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"URL has junk after its IPv6 address"};
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error{"URL has no host"};
  // No port, or a colon with nothing after it, takes the scheme's default.
  if (!port.empty()) {
    auto number = ParseInt(port);
    if (!number || *number < 1 || *number > 65535) return Error{"URL has a bad port"};
    out.port = std::string(port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  for (char c : out.target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return Error{"URL has a blank or control byte"};
  }
  return out;
}

Client::Client() : m_tls(asio::ssl::context::tls_client) {
  boost::system::error_code ec;
  m_tls.set_default_verify_paths(ec);
  m_tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
}

void Client::Abort() {
  // Set before the post, so that when the closed connection lets run() return, Send sees the flag
  // and reports "stopped" rather than a socket error. It is not cleared again, so later calls fail
  // as well.
  m_aborted = true;
  asio::post(m_ioc, [this] {
    if (m_close) m_close();
  });
}

Result<ClientReply> Client::Send(const ClientRequest& request, std::chrono::milliseconds deadline) {
  auto url = ParseClientUrl(request.url);
  if (!url) return Error{url.error()};
  const auto verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) return Error{"unknown method " + request.method};
  if (m_aborted) return Error{"stopped"};

  bhttp::request<bhttp::string_body> req{verb, url->target, 11};
  const bool default_port = url->port == (url->tls ? "443" : "80");
  // An IPv6 host gets back the brackets that ParseClientUrl took off: "::1" with port 8080 is sent
  // as "[::1]:8080".
  const std::string host =
      url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  req.set(bhttp::field::host, default_port ? host : host + ":" + url->port);
  req.set(bhttp::field::user_agent, "kilnyard");
  // set replaces a field of the same name, so a caller's header can override Host and User-Agent
  // above, but not Connection below.
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.set(bhttp::field::connection, "close");
  req.body() = request.body;
  req.prepare_payload();

  auto ex = std::make_shared<Exchange>(m_ioc, m_tls, url->tls);
  m_close = [ex] { ex->close(); };
  ex->timer.expires_after(deadline);
  ex->timer.async_wait(onDeadline(ex));
  asio::co_spawn(m_ioc, exchange(ex, *url, std::move(req)), onDone(ex));
  // A run() that ended for lack of work leaves the context stopped; without restart the next
  // Send's run() would return at once. Here run() returns when both the coroutine and the timer
  // are finished.
  m_ioc.restart();
  m_ioc.run();
  // Drops this reference to the exchange, and makes a close posted by a late Abort do nothing.
  m_close = nullptr;
  if (m_aborted) return Error{"stopped"};
  // Checked before the result, which may hold only the error of the operation that the close broke
  // off.
  if (ex->timed_out) {
    return Error{"no reply from " + url->host + ":" + url->port + " within " +
                 std::to_string(deadline.count()) + " ms"};
  }
  if (!ex->result) return Error{"request failed"};
  return std::move(*ex->result);
}

}  // namespace kilnyard::http
