// Pinning a build's artifacts against the janitor on "/build/{id}/keep".
#pragma once

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// POST "/build/{id}/keep" pins build {id}, DELETE unpins it, with the token
// as for a cancel: 200 "kept" or "not kept", 404 "build not found", 409
// "artifacts already expired" (a pin comes too late), 401 without the token,
// 405 for other methods.
boost::asio::awaitable<http::Reply> HandleKeep(Service& service, http::Request req);

http::Handler KeepHandler(Service& service);

}  // namespace kilnyard
