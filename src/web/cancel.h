// Stopping one build on "/build/{id}/cancel".
#pragma once

#include <string>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// The token of a POST on a build (cancel, rebuild, reproduce): the query's
// "token", or the form body's field of that name (the build page's forms).
std::string PostedToken(const http::Request& req);

// POST "/build/{id}/cancel" with the token in the query or as the form field
// "token": 202 when a running build is being stopped or a waiting one was
// ended, 409 "build already finished", 404 "build not found", 401 without
// the token, 405 for other methods.
boost::asio::awaitable<http::Reply> HandleCancel(Service& service, http::Request req);

http::Handler CancelHandler(Service& service);

}  // namespace kilnyard
