// The build page's stylesheet.
#include "web/stylesheet.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

// Served from fixed text in the program, so a change to the styles needs a rebuild.
constexpr std::string_view k_stylesheet =
    "/* kilnyard build page; its main styles are inline in the page. */\n"
    "td { vertical-align: top; }\n";

}  // namespace

http::Reply HandleBuildStylesheet(const http::Request&) {
  // The 11 is Beast's form of HTTP/1.1: major version times ten plus minor.
  http::StringResponse res{beast_http::status::ok, 11};
  res.set(beast_http::field::content_type, "text/css; charset=utf-8");
  // 86400 seconds is one day, so a browser may go on using an old copy for that long after the
  // text changes.
  res.set(beast_http::field::cache_control, "max-age=86400");
  res.body() = std::string(k_stylesheet);
  return res;
}

}  // namespace kilnyard
