// StartServer: data directory, build log, routes, and the HTTP service.
#pragma once

#include <optional>
#include <string>

#include "http/router.h"
#include "web/service.h"

namespace kilnyard {

// Where start-up stopped: the loader reports its failures through the plain
// line logger, the others through the leveled one.
struct StartFailure {
  enum class Stage { DataDir, Database, Listener } stage;
  std::string message;
};

// Make sure the data directory exists, load the build log and end the builds
// that it shows unfinished (the server stopped while they waited or ran),
// register the routes and serve on Addr. Returns the failure, or nothing
// after SIGTERM or SIGINT stopped the server in order: no new connections,
// builds stopped as interrupted, requests in flight given a few seconds.
std::optional<StartFailure> StartServer(Service& service);

// The route table of `service`, in registration order. `service` outlives
// the router.
void RegisterRoutes(http::Router& router, Service& service);

}  // namespace kilnyard
