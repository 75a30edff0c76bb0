// StartServer: data directory, build log, routes, and the HTTP service.
#pragma once

#include "http/router.h"
#include "util/result.h"

namespace kilnyard {

// Make sure the data directory exists, load the build log, register the
// routes and serve on Addr. Returns only when the listener fails.
Status StartServer();

// The route table of the service, in registration order.
void RegisterRoutes(http::Router& router);

}  // namespace kilnyard
