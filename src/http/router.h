// The route table: (methods, pattern, handler) tried in registration order,
// first match wins. Patterns: an exact path ("/build"), a path with one
// wildcard segment ("/build/{id}", "/build/{id}/log"), a path ending in a rest wildcard
// ("/artifacts/{file...}"), or the catch-all "/". A pattern may start with a
// method ("GET /artifacts/{file...}"); GET also admits HEAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kilnyard::http {

class Router {
 public:
  void Handle(std::string_view pattern, Handler handler);

  // The handler for `req`, with `req.path_value` filled in; or a redirect
  // (unclean path, or a rest pattern's prefix without its trailing slash) in
  // `redirect`. nullptr and no redirect when nothing matches.
  const Handler* Match(Request& req, std::optional<Reply>& redirect) const;

  // Match and run; 404 when nothing matches.
  boost::asio::awaitable<Reply> Dispatch(Request req) const;

 private:
  enum class Kind { Exact, Segment, Rest, CatchAll };
  struct Route {
    std::optional<beast_http::verb> method;
    Kind kind;
    // Literal segments before a rest wildcard ("/artifacts/{file...}" ->
    // {"artifacts"}), or every segment of a pattern with a one-segment
    // wildcard, which stands at `wildcard`.
    std::vector<std::string> literal;
    size_t wildcard = 0;
    Handler handler;
  };
  bool methodMatches(const Route& route, beast_http::verb method) const;
  std::vector<Route> m_routes;
};

}  // namespace kilnyard::http
