// The route table, registered in this order; each handler lives in its own
// module under web/.
#include "web/start_server.h"

namespace kilnyard {

void RegisterRoutes(http::Router& router) {
  // "/build": token check in front of the build trigger.
  // "/build/{id}": build page.
  // "/test.sh": test script.
  // "GET /artifacts/{file...}": artifact service.
  // "/service-script": service script.
  // "/install.sh": install script.
  // "/": index page.
  (void)router;
}

}  // namespace kilnyard
