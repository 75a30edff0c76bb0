// The route table, registered in this order; each handler lives in its own
// module under web/.
#include "web/start_server.h"

namespace kilnyard {

void RegisterRoutes(http::Router& router) { (void)router; }

}  // namespace kilnyard
