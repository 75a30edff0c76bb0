// GET /badge/{branch}.svg: a status badge of a branch's newest build, for
// READMEs and dashboards.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"
#include "web/service.h"

namespace kilnyard {

// A flat two-part badge: `label` on grey, `message` on `color` (a CSS
// color), and `title` for screen readers and tooltips. Every text is escaped
// and must be valid UTF-8.
std::string BadgeSvg(std::string_view label, std::string_view message, std::string_view color,
                     std::string_view title);

// GET /badge/{branch...}: "passing" (green) or "failing" (red) for a
// finished newest build of the branch, "running" (blue) for a queued or
// running one, "unknown" (grey) when the branch has none; 404 unless the
// path ends in ".svg". Never cached by proxies without asking again.
http::Reply HandleBadge(Service& service, const http::Request& req);

}  // namespace kilnyard
