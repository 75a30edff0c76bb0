/*
 * Builds the replies that handlers return, wraps plain functions as coroutine handlers and reads
 * fields of a request. The builders fill in status, headers and body only; version, keep-alive and
 * payload length are set later, when the reply is written.
 */
#include "http/message.h"

#include "http/sniff.h"
#include "http/url.h"
#include "util/escape.h"

namespace kilnyard::http {
namespace {

// Both parameters are by value, so they live in the coroutine frame. The body starts only when
// awaited, after the lambda in Sync has returned, and a reference to that lambda's request would
// dangle.
boost::asio::awaitable<Reply> runSync(SyncHandler handler, Request req) { co_return handler(req); }

}  // namespace

std::optional<std::string> Request::Query(std::string_view key) const {
  return QueryValue(query, key);
}

std::string Request::ServerHost() const {
  auto it = message.find(beast_http::field::host);
  if (it == message.end()) return {};
  return std::string(it->value());
}

Handler Sync(SyncHandler handler) {
  return [handler = std::move(handler)](Request req) { return runSync(handler, std::move(req)); };
}

unsigned ReplyStatus(const Reply& reply) {
  if (const auto* res = std::get_if<StringResponse>(&reply)) return res->result_int();
  if (const auto* file = std::get_if<FileResponse>(&reply)) return file->result_int();
  if (const auto* sent = std::get_if<FileReply>(&reply)) return sent->header.result_int();
  if (const auto* shared = std::get_if<SharedResponse>(&reply)) return shared->result_int();
  return 0;
}

Reply TextError(beast_http::status status, std::string_view message) {
  StringResponse res{status, 11};
  res.set(beast_http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().reserve(message.size() + 1);
  res.body().append(message);
  res.body().push_back('\n');
  return res;
}

Reply Ok(std::string body) {
  StringResponse res{beast_http::status::ok, 11};
  // The type is detected before the body is moved; in the other order it would see a moved-from
  // string.
  res.set(beast_http::field::content_type, DetectContentType(body));
  res.body() = std::move(body);
  return res;
}

Reply Accepted(std::string_view location, std::string_view text) {
  StringResponse res{beast_http::status::accepted, 11};
  res.set(beast_http::field::location, location);
  res.set(beast_http::field::content_type, "text/html; charset=utf-8");
  // The location is escaped for the attribute, while `text` goes in as HTML just as given.
  res.body() = "<a href=\"" + HtmlEscape(location) + "\">" + std::string(text) + "</a>.\n";
  return res;
}

Reply MethodNotAllowed(std::string_view allow) {
  Reply reply = TextError(beast_http::status::method_not_allowed, "method not allowed");
  // std::get throws on another alternative, so this relies on TextError returning a
  // StringResponse.
  std::get<StringResponse>(reply).set(beast_http::field::allow, allow);
  return reply;
}

Reply Redirect(const Request& req, beast_http::status status, std::string_view target) {
  // Header and link use this one result, so they cannot differ.
  const std::string location = SafeLocation(target);
  StringResponse res{status, 11};
  res.set(beast_http::field::location, location);
  // A short body helps old clients that do not follow redirects by themselves.
  if (req.Method() == beast_http::verb::get || req.Method() == beast_http::verb::head) {
    // HEAD gets the body too, so that its Content-Length matches that of GET; the writer leaves
    // the bytes out. For status 302 the link text is "Found".
    res.set(beast_http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + HtmlEscape(location) + "\">" +
                 std::string(beast_http::obsolete_reason(status)) + "</a>.\n";
  }
  return res;
}

}  // namespace kilnyard::http
