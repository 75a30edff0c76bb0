// The artifact route: prefix strip, one log line per request, the data
// directory as a static file tree.
#include "web/artifacts.h"

#include <memory>

#include "http/static_files.h"
#include "util/log.h"

namespace kilnyard {
namespace {

constexpr std::string_view k_prefix = "/artifacts/";

// Control bytes in a path would let a request forge or garble log lines; they
// are written as %XX.
std::string loggable(std::string_view path) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      out += '%';
      out += k_hex[b >> 4];
      out += k_hex[b & 0xF];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The handlers live as long as the route table; the coroutines share them
// rather than copy them for every request.
using SharedHandler = std::shared_ptr<const http::Handler>;

boost::asio::awaitable<http::Reply> logThenRun(SharedHandler next, http::Request req) {
  LogInfo("artifact server - " + loggable(req.path));
  co_return co_await (*next)(std::move(req));
}

boost::asio::awaitable<http::Reply> stripThenRun(SharedHandler next, http::Request req) {
  // This coroutine owns its request: the one the router saw is not changed.
  std::optional<http::Request> stripped = StripPrefix(k_prefix, std::move(req));
  if (!stripped)
    co_return http::TextError(http::beast_http::status::not_found, "404 page not found");
  co_return co_await (*next)(std::move(*stripped));
}

boost::asio::awaitable<http::Reply> serveFiles(std::shared_ptr<const std::string> root,
                                               http::Request req) {
  co_return http::ServeStatic(http::StaticTree{*root, {}, {}}, req);
}

}  // namespace

std::optional<http::Request> StripPrefix(std::string_view prefix, http::Request req) {
  if (!req.path.starts_with(prefix)) return std::nullopt;
  if (!req.raw_path.empty() && !req.raw_path.starts_with(prefix)) return std::nullopt;
  req.path.erase(0, prefix.size());
  if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
  return req;
}

http::Handler ArtifactsMiddleware(http::Handler next) {
  return [next = std::make_shared<const http::Handler>(std::move(next))](http::Request req) {
    return logThenRun(next, std::move(req));
  };
}

http::Handler ArtifactsHandler(std::string data_dir) {
  http::Handler files = [root = std::make_shared<const std::string>(std::move(data_dir))](
                            http::Request req) { return serveFiles(root, std::move(req)); };
  return [next = std::make_shared<const http::Handler>(ArtifactsMiddleware(std::move(files)))](
             http::Request req) { return stripThenRun(next, std::move(req)); };
}

}  // namespace kilnyard
