/*
 * Performs one blocking GET over plain TCP or TLS and returns the status and body. HttpGet splits
 * the base URL into a Target, resolves and connects, and for https also sets up certificate checks
 * and shakes hands. Both kinds of stream then go through the same exchange template, which writes
 * the request and reads the reply. Failures at each stage come back as an Error naming that stage,
 * while an HTTP error status is an ordinary result for the caller to judge.
 */
#include "cli/fetch.h"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <string>

namespace kilnyard {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string prefix;  // path before the request's own, without a trailing "/"
};

Result<Target> parseBase(std::string_view url) {
  Target t;
  if (url.starts_with("https://")) {
    t.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return Error{"server URL must start with http:// or https://"};
  }
  const size_t slash = url.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) t.prefix = std::string(url.substr(slash));
  while (t.prefix.ends_with('/')) t.prefix.pop_back();
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error{"server URL: unclosed \"[\""};
    // The brackets are stripped because the resolver wants the bare IPv6 address; exchange puts
    // them back for the Host header. With "]" at index 4, the host is the three characters from 1
    // to 3.
    t.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.starts_with(':')) t.port = std::string(authority.substr(1));
  } else {
    const size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) t.port = std::string(authority.substr(colon + 1));
  }
  if (t.host.empty()) return Error{"server URL names no host"};
  // Filled in after both branches, so a missing port and a bare trailing ":" get the scheme's
  // default alike.
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

template <class Stream>
Result<Fetched> exchange(Stream& stream, const Target& t, std::string_view path,
                         std::string_view authorization) {
  beast_http::request<beast_http::empty_body> req{beast_http::verb::get,
                                                  t.prefix + std::string(path), 11};
  const bool default_port = t.port == (t.tls ? "443" : "80");
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  // The port is named only when it is not the scheme's default: "host" for https on 443,
  // "host:8443" otherwise.
  req.set(beast_http::field::host, default_port ? host : host + ":" + t.port);
  req.set(beast_http::field::user_agent, "kilnyard-verify");
  req.set(beast_http::field::connection, "close");
  if (!authorization.empty()) req.set(beast_http::field::authorization, authorization);
  beast::error_code ec;
  beast_http::write(stream, req, ec);
  if (ec) return Error{"write " + t.host + ": " + ec.message()};
  beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::string_body> parser;
  // Lifts Beast's default body limit, which a large artifact could exceed.
  parser.body_limit(boost::none);
  beast_http::read(stream, buffer, parser, ec);
  if (ec) return Error{"read " + t.host + ": " + ec.message()};
  return Fetched{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

Result<Fetched> HttpGet(std::string_view base_url, std::string_view path,
                        std::string_view authorization) {
  auto target = parseBase(base_url);
  if (!target) return Error{target.error()};
  const Target& t = *target;
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(t.host, t.port, ec);
  if (ec) return Error{"resolve " + t.host + ": " + ec.message()};
  if (!t.tls) {
    beast::tcp_stream stream(io);
    stream.connect(endpoints, ec);
    if (ec) return Error{"connect " + t.host + ":" + t.port + ": " + ec.message()};
    return exchange(stream, t, path, authorization);
  }
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_default_verify_paths(ec);
  if (ec) return Error{"TLS: " + ec.message()};
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  // The server name travels in the first handshake message, so it has to be set before handshake
  // is called.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
    return Error{"TLS: cannot set the server name"};
  }
  // verify_peer checks the certificate chain; this callback adds the check that the certificate
  // was issued for this host.
  stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
  beast::get_lowest_layer(stream).connect(endpoints, ec);
  if (ec) return Error{"connect " + t.host + ":" + t.port + ": " + ec.message()};
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return Error{"TLS handshake with " + t.host + ": " + ec.message()};
  return exchange(stream, t, path, authorization);
}

}  // namespace kilnyard
