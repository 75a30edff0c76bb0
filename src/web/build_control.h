// Following and stopping one build: its output as it grows
// ("/build/{id}/log") and its cancel ("/build/{id}/cancel").
#pragma once

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// GET or HEAD "/build/{id}/log": the build's output from its first byte, as
// text/plain. While the build waits or runs the reply streams (chunked) until
// it ends; a finished build's is the record's output without its leading
// newline. 400 "bad id", 404 "build not found", 405 for other methods.
http::Reply HandleBuildLog(Service& service, const http::Request& req);

// POST "/build/{id}/cancel" with the token in the query or as the form field
// "token": 202 when a running build is being stopped or a waiting one was
// ended, 409 "build already finished", 404 "build not found", 401 without
// the token, 405 for other methods.
boost::asio::awaitable<http::Reply> HandleCancel(Service& service, http::Request req);

http::Handler CancelHandler(Service& service);

}  // namespace kilnyard
