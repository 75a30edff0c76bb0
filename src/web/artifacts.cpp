// The artifact route: prefix strip, one log line per request, the data
// directory as a static file tree.
#include "web/artifacts.h"

#include <memory>

#include "http/static_files.h"
#include "store/build_log.h"
#include "util/escape.h"
#include "util/log.h"

namespace kilnyard {
namespace {

constexpr std::string_view k_prefix = "/artifacts/";

// The handlers live as long as the route table; the coroutines share them
// rather than copy them for every request.
using SharedHandler = std::shared_ptr<const http::Handler>;

boost::asio::awaitable<http::Reply> logThenRun(SharedHandler next, http::Request req) {
  LogInfo("artifact server - " + LogEscape(req.path));
  co_return co_await (*next)(std::move(req));
}

boost::asio::awaitable<http::Reply> stripThenRun(SharedHandler next, http::Request req) {
  // This coroutine owns its request: the one the router saw is not changed.
  std::optional<http::Request> stripped = StripPrefix(k_prefix, std::move(req));
  if (!stripped)
    co_return http::TextError(http::beast_http::status::not_found, "404 page not found");
  co_return co_await (*next)(std::move(*stripped));
}

boost::asio::awaitable<http::Reply> serveFiles(std::shared_ptr<const http::StaticTree> tree,
                                               http::Request req) {
  co_return http::ServeStatic(*tree, req);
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

http::StaticTree ArtifactsTree(const Config& config) {
  http::StaticTree tree;
  tree.root = config.DataDir;
  tree.hidden_prefixes = SaveTempPrefixes();
  tree.hidden_files = {config.ConfigPath};
  return tree;
}

http::Handler ArtifactsHandler(http::StaticTree tree) {
  http::Handler files = [tree = std::make_shared<const http::StaticTree>(std::move(tree))](
                            http::Request req) { return serveFiles(tree, std::move(req)); };
  return [next = std::make_shared<const http::Handler>(ArtifactsMiddleware(std::move(files)))](
             http::Request req) { return stripThenRun(next, std::move(req)); };
}

}  // namespace kilnyard
