// The request target as the server splits it (absolute form, path, query,
// percent-decoding) and then routes it: a request that reaches a handler has
// a clean path that decodes to its `path`, and every redirect stays on this
// host.
#include <utility>

#include <boost/asio.hpp>
#include <exception>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "util/escape.h"

using namespace kilnyard;
namespace beast_http = boost::beast::http;

namespace {

// Holds a copy of the request that a route handler received, so the checks can read it after the
// handler has returned. The entry point clears it before each run; without that, a request
// recorded for an earlier input would be judged against the current target.
std::optional<http::Request> g_seen;

// The five patterns share one recording handler, so the checks learn that a handler ran and what
// it was given, but not which pattern matched.
http::Router makeRouter() {
  http::Router router;
  auto record = [](const http::Request& req) -> http::Reply {
    g_seen = req;
    return http::Ok("ok");
  };
  router.Handle("GET /build/{id}", http::Sync(record));
  router.Handle("GET /build/{id}/log", http::Sync(record));
  router.Handle("GET /artifacts/{file...}", http::Sync(record));
  router.Handle("POST /hooks/push", http::Sync(record));
  router.Handle("/", http::Sync(record));
  return router;
}

// The path must not be empty, since substr(1) would throw on an empty view; the caller checks for
// the leading '/' first. "/a/" passes, because one trailing slash is dropped.
bool hasDotOrEmptySegment(std::string_view path) {
  // Segments between the leading '/' and an optional trailing '/'.
  std::string_view inner = path.substr(1);
  if (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  if (inner.empty()) return false;
  size_t i = 0;
  // The bound includes the end so that an empty last segment is seen: "/a//" leaves "a/", and the
  // second round starts at 2, the size, and finds "".
  while (i <= inner.size()) {
    size_t j = inner.find('/', i);
    if (j == std::string_view::npos) j = inner.size();
    std::string_view seg = inner.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return true;
    i = j + 1;
  }
  return false;
}

void checkLocation(std::string_view location) {
  FUZZ_CHECK(!location.empty());
  FUZZ_CHECK(location.front() == '/');
  // "//host/x" names a host of its own, and browsers read a backslash as a slash, so either one in
  // second place could lead away from this host.
  FUZZ_CHECK(location.size() < 2 || (location[1] != '/' && location[1] != '\\'));
  for (char c : location) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '\\');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Router router = makeRouter();
  fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  static constexpr beast_http::verb k_methods[] = {beast_http::verb::get, beast_http::verb::head,
                                                   beast_http::verb::post,
                                                   beast_http::verb::connect};
  const std::string target(in.Rest());

  beast_http::request<beast_http::string_body> message;
  // The low two bits choose the method and the next one the version: flags 6 gives POST over
  // HTTP/1.0.
  message.method(k_methods[flags % 4]);
  message.version((flags & 4) ? 10 : 11);
  message.target(target);
  message.set(beast_http::field::host, "example.com");

  g_seen.reset();
  boost::asio::io_context io;
  std::optional<http::Reply> reply;
  boost::asio::co_spawn(io, http::HandleMessage(router, std::move(message)),
                        [&](std::exception_ptr e, http::Reply r) {
                          FUZZ_CHECK(!e);
                          reply = std::move(r);
                        });
  // Runs the coroutine on this thread until no work is left. The completion handler writes to
  // locals by reference, so nothing may read reply before this returns.
  io.run();
  FUZZ_CHECK(reply.has_value());

  if (g_seen) {
    const http::Request& req = *g_seen;
    FUZZ_CHECK(!req.raw_path.empty() && req.raw_path.front() == '/');
    FUZZ_CHECK(PercentDecode(req.raw_path) == req.path);
    FUZZ_CHECK(req.raw_path.find('?') == std::string::npos);
    if (req.Method() != beast_http::verb::connect) {
      FUZZ_CHECK(!hasDotOrEmptySegment(req.raw_path));
    }
  }
  if (auto* res = std::get_if<http::StringResponse>(&*reply)) {
    const unsigned status = res->result_int();
    if (status >= 300 && status < 400) {
      // The recording handler only answers Ok, so a redirect has to come from the routing, before
      // a handler is called.
      FUZZ_CHECK(!g_seen);
      checkLocation((*res)[beast_http::field::location]);
    }
  }
  return 0;
}
