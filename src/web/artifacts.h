// The artifact service: the "/artifacts/" prefix strip, the logging wrapper
// ArtifactsMiddleware, and the data directory served as a static file tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace kilnyard {

// `req` with the leading `prefix` removed from its path, and from its raw path
// when it has one; nullopt when either does not start with it. Taken by value:
// a caller that passes its request keeps it untouched.
std::optional<http::Request> StripPrefix(std::string_view prefix, http::Request req);

// Log "artifact server - " and the request's path at info level, then run
// `next`.
http::Handler ArtifactsMiddleware(http::Handler next);

// The handler of "GET /artifacts/{file...}": the prefix strip (404 when it
// fails), then ArtifactsMiddleware, then the tree at `data_dir`.
http::Handler ArtifactsHandler(std::string data_dir);

}  // namespace kilnyard
