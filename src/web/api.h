// The JSON API: GET /api/builds (newest first, filtered and paged) and
// GET /api/builds/{id}, in the database's own encoding plus each build's
// status.
#pragma once

#include <cstdint>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// Builds per page unless ?limit= says otherwise, and the most a page holds.
inline constexpr int64_t k_api_default_limit = 100;
inline constexpr int64_t k_api_max_limit = 1000;

// GET /api/builds: the builds, newest (highest ID) first, without Stdout and
// with Status. ?branch=B keeps those of branch B exactly; ?limit=N caps the
// count (default 100, at most 1000); ?before=ID starts below that ID. When
// more follow, a Link header with rel="next" gives the next page. A limit
// or before that is no integer (or a limit below 1) is 400; a before of 0
// or less gives an empty page.
http::Reply HandleApiBuilds(Service& service, const http::Request& req);

// GET /api/builds/{id}: one build with Stdout and Status; 404
// {"error": "build not found"}.
http::Reply HandleApiBuild(Service& service, const http::Request& req);

}  // namespace kilnyard
