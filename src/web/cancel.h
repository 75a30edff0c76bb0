// Stopping one build on "/build/{id}/cancel".
#pragma once

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// POST "/build/{id}/cancel" with the token in the query or as the form field
// "token": 202 when a running build is being stopped or a waiting one was
// ended, 409 "build already finished", 404 "build not found", 401 without
// the token, 405 for other methods.
boost::asio::awaitable<http::Reply> HandleCancel(Service& service, http::Request req);

http::Handler CancelHandler(Service& service);

}  // namespace kilnyard
