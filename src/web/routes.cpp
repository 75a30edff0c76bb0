// The route table, registered in this order; each handler lives in its own
// module under web/.
#include "web/start_server.h"

#include "web/api.h"
#include "web/artifacts.h"
#include "web/badge.h"
#include "web/build_output.h"
#include "web/cancel.h"
#include "web/metrics.h"
#include "web/pages.h"
#include "web/scripts.h"
#include "web/stylesheet.h"
#include "web/trigger.h"
#include "web/webhook.h"

namespace kilnyard {
namespace {

// A synchronous handler of `service`.
http::Handler bind(Service& service, http::Reply (*handler)(Service&, const http::Request&)) {
  return http::Sync(
      [&service, handler](const http::Request& req) { return handler(service, req); });
}

}  // namespace

void RegisterRoutes(http::Router& router, Service& service) {
  router.Observe([&service](std::string_view route, unsigned status) {
    service.requests.Count(route, status);
  });
  router.Handle("/build", TokenMiddleware(service, TriggerHandler(service)));
  router.Handle("/build/{id}", bind(service, HandleBuildPage));
  router.Handle("/build/{id}/log", bind(service, HandleBuildOutput));
  router.Handle("/build/{id}/cancel", CancelHandler(service));
  router.Handle("/test.sh", bind(service, HandleTestScript));
  router.Handle("GET /artifacts/{file...}", ArtifactsHandler(ArtifactsTree(service.config)));
  router.Handle("/service-script", bind(service, HandleServiceScript));
  router.Handle("/install.sh", bind(service, HandleInstallScript));
  router.Handle(k_build_stylesheet_route, http::Sync(HandleBuildStylesheet));
  // For the team's tools: forge webhooks, the JSON API, badges, metrics.
  router.Handle("/hooks/push", PushHookHandler(service));
  router.Handle("GET /api/builds", bind(service, HandleApiBuilds));
  router.Handle("GET /api/builds/{id}", bind(service, HandleApiBuild));
  router.Handle("GET /badge/{branch...}", bind(service, HandleBadge));
  router.Handle("GET /metrics", bind(service, HandleMetrics));
  router.Handle("/", bind(service, HandleIndex));
}

}  // namespace kilnyard
