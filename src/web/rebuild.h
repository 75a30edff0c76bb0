// Building a finished build's commit again, on "/build/{id}/rebuild" and
// "/build/{id}/reproduce".
#pragma once

#include "http/message.h"
#include "runner/builds.h"
#include "web/service.h"

namespace kilnyard {

// POST "/build/{id}/rebuild" or ".../reproduce" with the token as for a
// cancel: a new build of build {id}'s branch at the same commit, marked as
// repeating it `how`, answered 202 with Location "/build/{new id}" like a
// trigger; 404 "build not found", 400 "commit not on branch" (the branch
// moved past it by a rewrite), 401 without the token, 405 for other
// methods, and the trigger's refusals otherwise.
boost::asio::awaitable<http::Reply> HandleRepeat(Service& service, Builds::Repeat how,
                                                 http::Request req);

http::Handler RepeatHandler(Service& service, Builds::Repeat how);

}  // namespace kilnyard
