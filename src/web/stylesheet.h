// The build page's stylesheet: its link ("css/style.css", relative to
// /build/{id}) resolves to /build/css/style.css, which would otherwise fall
// through to the index page and cost an index render per build page view.
#pragma once

#include "http/message.h"

namespace kilnyard {

// The route the build page's stylesheet link resolves to.
inline constexpr const char* k_build_stylesheet_route = "GET /build/css/style.css";

// A small, cacheable stylesheet (the page's own styles are inline).
http::Reply HandleBuildStylesheet(const http::Request& req);

}  // namespace kilnyard
