/*
 * Parses route patterns into segments when they are registered, and picks a route for each request
 * by comparing those with the segments of its path. Match and Dispatch share one search, which
 * first redirects an unclean path, then walks the routes in order and keeps a catch-all only as
 * the fallback. Results point into the route table, which has no lock, so registration has to be
 * over before requests are dispatched.
 */
#include "http/router.h"

#include "http/url.h"
#include "util/escape.h"
#include "util/paths.h"

namespace kilnyard::http {
namespace {

// Like CleanPath, but keeps a trailing slash: "/a/./b/" stays a directory.
std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  rooted.reserve(path.size() + 1);
  if (path.front() != '/') rooted.push_back('/');
  rooted.append(path);
  std::string clean = CleanPath(rooted);
  // The root already ends in its slash; another would make it "//".
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

// Split the escaped path into segments and decode each, so that an escaped
// slash stays inside its segment.
std::optional<std::vector<std::string>> decodedSegments(std::string_view raw_path) {
  std::vector<std::string> segments;
  size_t i = 1;  // skip the leading '/'
  // The bound is inclusive so that a trailing slash yields a last, empty segment: "/a/" gives
  // {"a", ""} and "/" gives {""}.
  while (i <= raw_path.size()) {
    size_t j = raw_path.find('/', i);
    if (j == std::string_view::npos) j = raw_path.size();
    auto seg = PercentDecode(raw_path.substr(i, j - i));
    if (!seg) return std::nullopt;
    segments.push_back(std::move(*seg));
    i = j + 1;
  }
  return segments;
}

// Unlike decodedSegments, drops the empty piece after a trailing slash, so "/artifacts/" gives
// just {"artifacts"}.
std::vector<std::string> splitLiteral(std::string_view prefix) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i < prefix.size()) {
    size_t j = prefix.find('/', i);
    if (j == std::string_view::npos) j = prefix.size();
    out.emplace_back(prefix.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.pattern = std::string(pattern);
  size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method = beast_http::string_to_verb(pattern.substr(0, space));
    pattern = pattern.substr(space + 1);
  }
  if (pattern == "/") {
    // The catch-all is told by its kind alone; its segments are never compared.
    route.kind = Kind::CatchAll;
  } else if (pattern.ends_with("...}")) {
    // Tested before the plain '{' check, which a rest pattern would pass too. Cutting at the brace
    // leaves "/artifacts/" of "/artifacts/{file...}".
    route.kind = Kind::Rest;
    pattern = pattern.substr(0, pattern.rfind('{'));
  } else if (pattern.find('{') != std::string_view::npos) {
    route.kind = Kind::Segment;
  } else {
    route.kind = Kind::Exact;
  }
  route.literal = splitLiteral(pattern);
  if (route.kind == Kind::Segment) {
    for (size_t k = 0; k < route.literal.size(); ++k) {
      // For "/build/{id}/log" this is 1; the name between the braces is not used.
      if (route.literal[k].starts_with('{')) route.wildcard = k;
    }
  }
  route.handler = std::move(handler);
  m_routes.push_back(std::move(route));
}

bool Router::methodMatches(const Route& route, beast_http::verb method) const {
  if (!route.method) return true;
  if (*route.method == method) return true;
  // One way only: a HEAD pattern does not admit GET.
  return *route.method == beast_http::verb::get && method == beast_http::verb::head;
}

// A null result has two meanings, so the caller must look at `redirect` to tell a redirect from no
// match.
const Handler* Router::Match(Request& req, std::optional<Reply>& redirect) const {
  const Route* route = match(req, redirect);
  return route ? &route->handler : nullptr;
}

const Router::Route* Router::match(Request& req, std::optional<Reply>& redirect) const {
  redirect.reset();
  // Non-canonical paths ("//x", "/a/../b", "/./") are sent to their clean form.
  if (req.Method() != beast_http::verb::connect) {
    std::string clean = cleanRequestPath(req.raw_path);
    if (clean != req.raw_path) {
      std::string location = clean;
      // The query is stored without its '?', so "/a/../b" with "x=1" goes to "/b?x=1".
      if (!req.query.empty()) location += "?" + req.query;
      redirect = Redirect(req, beast_http::status::moved_permanently, location);
      return nullptr;
    }
  }
  // A malformed escape leaves no segments, and then only a catch-all can match.
  auto segments = decodedSegments(req.raw_path);
  const Route* catch_all = nullptr;
  for (const Route& route : m_routes) {
    if (route.kind == Kind::CatchAll) {
      // Remembered, not returned, so that a "/" registered early does not hide the routes after
      // it. The first one whose method fits is kept.
      if (!catch_all && methodMatches(route, req.Method())) catch_all = &route;
      continue;
    }
    if (!segments || !methodMatches(route, req.Method())) continue;
    const std::vector<std::string>& literal = route.literal;
    const size_t n = literal.size();
    auto literalMatches = [&](size_t count) {
      if (segments->size() < count) return false;
      for (size_t k = 0; k < count; ++k) {
        if ((*segments)[k] != literal[k]) return false;
      }
      return true;
    };
    switch (route.kind) {
      case Kind::Exact:
        if (segments->size() == n && literalMatches(n)) return &route;
        break;
      case Kind::Segment: {
        // "/build/" has as many segments as "/build/{id}", but its last is empty and does not
        // count as a value. The size check comes first because it keeps the index in range.
        if (segments->size() != n || (*segments)[route.wildcard].empty()) break;
        bool same = true;
        for (size_t k = 0; k < n && same; ++k) {
          same = k == route.wildcard || (*segments)[k] == literal[k];
        }
        if (same) {
          req.path_value = (*segments)[route.wildcard];
          return &route;
        }
        break;
      }
      case Kind::Rest:
        // "/artifacts/" matches with an empty rest, thanks to its empty last segment;
        // "/artifacts/x/y" gives "x/y". Segments are already decoded, so "x%2Fy" gives the same
        // value.
        if (segments->size() > n && literalMatches(n)) {
          std::string rest;
          for (size_t k = n; k < segments->size(); ++k) {
            if (k > n) rest.push_back('/');
            rest += (*segments)[k];
          }
          req.path_value = std::move(rest);
          return &route;
        }
        // "/artifacts" is sent to "/artifacts/".
        if (segments->size() == n && literalMatches(n)) {
          // Built from the raw path, so escapes stay as they were sent. This ends the search: an
          // exact "/artifacts" is served only if registered earlier.
          std::string location = req.raw_path + "/";
          if (!req.query.empty()) location += "?" + req.query;
          redirect = Redirect(req, beast_http::status::moved_permanently, location);
          return nullptr;
        }
        break;
      case Kind::CatchAll:
        break;
    }
  }
  return catch_all;
}

boost::asio::awaitable<Reply> Router::Dispatch(Request req) const {
  std::optional<Reply> redirect;
  const Route* route = match(req, redirect);
  Reply reply;
  if (redirect) {
    reply = std::move(*redirect);
  } else if (route) {
    // An exception from the handler passes through to the caller, and the observer is not told.
    reply = co_await route->handler(std::move(req));
  } else {
    reply = TextError(beast_http::status::not_found, "404 page not found");
  }
  if (m_observer) m_observer(route ? std::string_view(route->pattern) : "", ReplyStatus(reply));
  co_return reply;
}

}  // namespace kilnyard::http
