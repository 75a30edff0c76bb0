// The router's match over the server's own kinds of pattern: a request gets
// a handler or a redirect, never both; a handler only for a clean path whose
// decoded segments fit its pattern; and the wildcard's value is what the
// path held there.
#include <utility>

#include <boost/asio.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "http/message.h"
#include "http/router.h"
#include "util/escape.h"

using namespace kilnyard;
namespace beast_http = boost::beast::http;

namespace {

http::Handler tagged(int tag) {
  return http::Sync(
      [tag](const http::Request&) -> http::Reply { return http::Ok(std::to_string(tag)); });
}

// Tags by registration order.
enum Route { BuildId, BuildLog, Artifacts, Api, Exact, CatchAll, k_routes };

http::Router makeRouter() {
  http::Router router;
  router.Handle("GET /build/{id}", tagged(BuildId));
  router.Handle("GET /build/{id}/log", tagged(BuildLog));
  router.Handle("GET /artifacts/{file...}", tagged(Artifacts));
  router.Handle("POST /api/builds/{id}/cancel", tagged(Api));
  router.Handle("/metrics", tagged(Exact));
  router.Handle("GET /", tagged(CatchAll));
  return router;
}

std::vector<std::string> segmentsOf(std::string_view raw) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= raw.size()) {
    size_t j = raw.find('/', i);
    if (j == std::string_view::npos) j = raw.size();
    out.push_back(PercentDecode(raw.substr(i, j - i)).value_or("\x01invalid"));
    i = j + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Router router = makeRouter();
  fuzz::Input in(data, size);
  static constexpr beast_http::verb k_methods[] = {beast_http::verb::get, beast_http::verb::head,
                                                   beast_http::verb::post, beast_http::verb::put};
  const uint8_t flags = in.Byte();

  http::Request req;
  req.message.method(k_methods[flags % 4]);
  req.raw_path = "/";
  req.raw_path.append(in.Field('?'));
  req.query = std::string(in.Rest());
  req.path = PercentDecode(req.raw_path).value_or(req.raw_path);

  std::optional<http::Reply> redirect;
  const http::Handler* handler = router.Match(req, redirect);
  FUZZ_CHECK(!(handler && redirect));
  if (redirect) {
    const auto* res = std::get_if<http::StringResponse>(&*redirect);
    FUZZ_CHECK(res != nullptr);
    const std::string_view location = (*res)[beast_http::field::location];
    FUZZ_CHECK(location.starts_with("/") && !location.starts_with("//"));
    return 0;
  }
  if (!handler) return 0;

  const std::vector<std::string> segments = segmentsOf(req.raw_path);
  // Raw segments are clean; a decoded "%2e%2e" may still spell "..", which is
  // why every file handler cleans its wildcard again.
  for (std::string_view seg = req.raw_path; !seg.empty();) {
    seg.remove_prefix(1);
    const std::string_view head = seg.substr(0, seg.find('/'));
    FUZZ_CHECK(head != "." && head != "..");
    seg.remove_prefix(head.size());
  }
  // Which route answered: run the handler inline (it never suspends).
  boost::asio::io_context io;
  int tag = -1;
  boost::asio::co_spawn(io, (*handler)(req), [&](std::exception_ptr e, http::Reply r) {
    FUZZ_CHECK(!e);
    tag = std::stoi(std::get<http::StringResponse>(r).body());
  });
  io.run();
  switch (tag) {
    case BuildId:
      FUZZ_CHECK(segments.size() == 2 && segments[0] == "build");
      FUZZ_CHECK(req.path_value == segments[1]);
      break;
    case BuildLog:
      FUZZ_CHECK(segments.size() == 3 && segments[0] == "build" && segments[2] == "log");
      FUZZ_CHECK(req.path_value == segments[1]);
      break;
    case Artifacts:
      FUZZ_CHECK(segments.size() >= 2 && segments[0] == "artifacts");
      FUZZ_CHECK(req.raw_path.starts_with("/artifacts/"));
      FUZZ_CHECK(PercentDecode(req.raw_path.substr(11)) == req.path_value);
      break;
    case Api:
      FUZZ_CHECK(req.Method() == beast_http::verb::post && segments.size() == 4);
      break;
    case Exact:
      FUZZ_CHECK(req.raw_path == "/metrics");
      break;
    case CatchAll:
      FUZZ_CHECK(req.Method() == beast_http::verb::get || req.Method() == beast_http::verb::head);
      break;
    default:
      FUZZ_CHECK(false);
  }
  return 0;
}
