// The route table, registered in this order; each handler lives in its own
// module under web/. Every route names what it shows, so that none escapes
// the readers' gate.
#include "web/start_server.h"

#include <exception>
#include <optional>
#include <string>

#include "util/log.h"
#include "util/offload.h"

#include "web/access.h"
#include "web/api.h"
#include "web/artifacts.h"
#include "web/badge.h"
#include "web/build_output.h"
#include "web/cancel.h"
#include "web/history.h"
#include "web/keep.h"
#include "web/metrics.h"
#include "web/pages.h"
#include "web/rebuild.h"
#include "web/scripts.h"
#include "web/signing_key.h"
#include "web/stylesheet.h"
#include "web/trigger.h"
#include "web/webhook.h"

namespace kilnyard {
namespace {

namespace beast_http = boost::beast::http;

using ServiceHandler = http::Reply (*)(Service&, const http::Request&);

// A synchronous handler of `service`.
http::Handler bind(Service& service, ServiceHandler handler) {
  return http::Sync(
      [&service, handler](const http::Request& req) { return handler(service, req); });
}

// `handler` on `req`, for a worker: what it throws (out of memory, most
// likely) becomes a 500, since the worker must go on. A plain function, so
// that no capturing lambda lives in a coroutine body.
auto workerTask(Service* service, ServiceHandler handler, http::Request req) {
  return [service, handler, req = std::move(req)]() -> http::Reply {
    try {
      return handler(*service, req);
    } catch (const std::exception& e) {
      LogError(std::string("http: handler failed: ") + e.what());
      return http::TextError(beast_http::status::internal_server_error, "internal error");
    }
  };
}

boost::asio::awaitable<http::Reply> runOnWorker(Service* service, ServiceHandler handler,
                                                http::Request req) {
  std::optional<http::Reply> reply =
      co_await RunBlocking(service->reply_work, workerTask(service, handler, std::move(req)));
  if (!reply) {
    co_return http::TextError(beast_http::status::service_unavailable,
                              "too many requests being answered; try again later");
  }
  co_return std::move(*reply);
}

// A synchronous handler of `service` that reads the store, run on a worker
// so that the I/O thread goes on serving others.
http::Handler offload(Service& service, ServiceHandler handler) {
  return [&service, handler](http::Request req) {
    return runOnWorker(&service, handler, std::move(req));
  };
}

// Routes that keep their own token rules and show nothing to read.
constexpr ReadKinds k_own_token{};

}  // namespace

void RegisterRoutes(http::Router& router, Service& service) {
  using enum ReadKind;
  router.Observe([&service](std::string_view route, unsigned status) {
    service.requests.Count(route, status);
  });
  // (pattern, what it shows, handler): a route is open to anyone only when
  // everything it shows is public.
  auto route = [&](std::string_view pattern, ReadKinds shows, http::Handler handler) {
    router.Handle(pattern, shows.Empty() ? std::move(handler)
                                         : Gate(service.access, shows, std::move(handler)));
  };
  route("/build", k_own_token, TokenMiddleware(service, TriggerHandler(service)));
  // The build page shows the build's output.
  route("/build/{id}", Pages | Logs, BuildPageHandler(service));
  route("/build/{id}/log", Logs, bind(service, HandleBuildOutput));
  route("/build/{id}/cancel", k_own_token, CancelHandler(service));
  route("/build/{id}/rebuild", k_own_token, RepeatHandler(service, Builds::Repeat::Rebuild));
  route("/build/{id}/reproduce", k_own_token, RepeatHandler(service, Builds::Repeat::Reproduce));
  route("/build/{id}/keep", k_own_token, KeepHandler(service));
  route("/test.sh", Scripts, offload(service, HandleTestScript));
  route("GET /artifacts/{file...}", Artifacts, ArtifactsHandler(ArtifactsTree(service.config)));
  route("/service-script", Scripts, offload(service, HandleServiceScript));
  route("/install.sh", Scripts, offload(service, HandleInstallScript));
  // A public key: installing hosts and `kilnyard verify` pin it.
  route("GET /signing-key", k_own_token, bind(service, HandleSigningKey));
  route(k_build_stylesheet_route, Pages, http::Sync(HandleBuildStylesheet));
  // For the team's tools: forge webhooks, the JSON API, badges, metrics.
  route("/hooks/push", k_own_token, PushHookHandler(service));
  // A single record carries the build's output; the listing leaves it out.
  route("GET /api/builds", Api, offload(service, HandleApiBuilds));
  route("GET /api/builds/{id}", Api | Logs, offload(service, HandleApiBuild));
  route("GET /badge/{branch...}", Badge, offload(service, HandleBadge));
  route("GET /metrics", Metrics, offload(service, HandleMetrics));
  route("/history", Pages, HistoryHandler(service));
  route("/", Pages, IndexHandler(service));
}

}  // namespace kilnyard
