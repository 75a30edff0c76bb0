// The artifact service: the "/artifacts/" prefix strip, the logging wrapper
// ArtifactsMiddleware, and the data directory served as a static file tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/static_files.h"
#include "store/config.h"

namespace kilnyard {

// `req` with the leading `prefix` removed from its path, and from its raw path
// when it has one; nullopt when either does not start with it. Taken by value:
// a caller that passes its request keeps it untouched.
std::optional<http::Request> StripPrefix(std::string_view prefix, http::Request req);

// Log "artifact server - " and the request's path at info level, then run
// `next`.
http::Handler ArtifactsMiddleware(http::Handler next);

// The data directory of `config` as published: everything in it but the
// configuration file (should it lie there) and the temporary files of saves.
http::StaticTree ArtifactsTree(const Config& config);

// The handler of "GET /artifacts/{file...}": the prefix strip (404 when it
// fails), then ArtifactsMiddleware, then `tree`.
http::Handler ArtifactsHandler(http::StaticTree tree);

}  // namespace kilnyard
