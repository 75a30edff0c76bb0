// The route table, registered in this order; each handler lives in its own
// module under web/.
#include "web/start_server.h"

#include "cli/config.h"
#include "web/artifacts.h"
#include "web/pages.h"
#include "web/scripts.h"
#include "web/trigger.h"

namespace kilnyard {

void RegisterRoutes(http::Router& router) {
  router.Handle("/build", TokenMiddleware(HandleTrigger));
  router.Handle("/build/{id}", http::Sync(HandleBuildPage));
  router.Handle("/test.sh", http::Sync(HandleTestScript));
  router.Handle("GET /artifacts/{file...}", ArtifactsHandler(GlobalConfig().DataDir));
  router.Handle("/service-script", http::Sync(HandleServiceScript));
  router.Handle("/install.sh", http::Sync(HandleInstallScript));
  router.Handle("/", http::Sync(HandleIndex));
}

}  // namespace kilnyard
