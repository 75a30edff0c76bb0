// One build's output as it grows, on "/build/{id}/log".
#pragma once

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// GET or HEAD "/build/{id}/log": the build's output from its first byte, as
// text/plain. While the build waits or runs the reply streams (chunked) until
// it ends; a finished build's is the record's output without its leading
// newline. 400 "bad id", 404 "build not found", 405 for other methods.
http::Reply HandleBuildOutput(Service& service, const http::Request& req);

}  // namespace kilnyard
