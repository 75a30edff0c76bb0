// The route table, registered in this order; each handler lives in its own
// module under web/.
#include "web/start_server.h"

#include "cli/config.h"
#include "web/artifacts.h"
#include "web/trigger.h"

namespace kilnyard {

void RegisterRoutes(http::Router& router) {
  router.Handle("/build", TokenMiddleware(HandleTrigger));
  // "/build/{id}": build page.
  // "/test.sh": test script.
  router.Handle("GET /artifacts/{file...}", ArtifactsHandler(GlobalConfig().DataDir));
  // "/service-script": service script.
  // "/install.sh": install script.
  // "/": index page.
  (void)router;
}

}  // namespace kilnyard
