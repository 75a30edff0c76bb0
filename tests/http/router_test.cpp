/*
 * Sends requests through HandleMessage against a small route table and checks which handler
 * answers, where redirects point, which requests are refused and what the observer is told.
 * Handlers from named() echo their own name and the captured wildcard, so one body string proves
 * both the chosen route and the value it received. run() builds the message, drives the coroutine
 * to its end on a private io_context and unpacks the reply, so requests share nothing but the
 * const router. The last tests call SafeLocation, Request::Query, TextError and Ok directly.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.h"
#include "http/url.h"

namespace kilnyard::http {
namespace {

namespace asio = boost::asio;

// Each route answers with its own name and the wildcard value it saw.
Handler named(const std::string& name) {
  // The name is captured by value because the handler stays in the router after the argument,
  // often a temporary made from a literal, is gone.
  return Sync([name](const Request& req) {
    StringResponse res{beast_http::status::ok, 11};
    res.body() = name + "|" + req.path_value;
    return Reply{std::move(res)};
  });
}

Router makeRouter() {
  Router router;
  router.Handle("/build", named("trigger"));
  router.Handle("/build/{id}", named("page"));
  router.Handle("/build/{id}/log", named("log"));
  router.Handle("/build/{id}/cancel", named("cancel"));
  router.Handle("/test.sh", named("test"));
  router.Handle("GET /artifacts/{file...}", named("artifacts"));
  router.Handle("/service-script", named("service"));
  router.Handle("/install.sh", named("install"));
  // This pattern catches whatever the others refuse, so "index|" in the tables below means that no
  // more specific route matched.
  router.Handle("/", named("index"));
  return router;
}

StringResponse run(const Router& router, beast_http::verb method, const std::string& target,
                   const std::string& host = "example.com:8080") {
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  beast_http::request<beast_http::string_body> msg{method, target, 11};
  // An empty host leaves the header out altogether, which is how the missing-Host case is made.
  if (!host.empty()) msg.set(beast_http::field::host, host);
  asio::io_context io;
  // Spawning only queues the coroutine. io.run() has to come before future.get(), since no other
  // thread would complete the future and get() would block forever.
  auto future = asio::co_spawn(io, HandleMessage(router, std::move(msg)), asio::use_future);
  io.run();
  Reply reply = future.get();
  // std::get throws if the reply holds another alternative, so run() suits only requests answered
  // with a StringResponse.
  return std::get<StringResponse>(std::move(reply));
}

TEST(Router, MatchesThePatternsOfTheRouteTable) {
  const Router router = makeRouter();
  using V = beast_http::verb;
  struct Case {
    V method;
    std::string target;
    std::string expected;
  };
  // Segments are split before they are decoded: "/build/a%2Fb" is one id, "a/b", while
  // "/artifacts%2Fx" is a single segment and misses the artifacts route. An escaped letter still
  // matches, as "/b%75ild" shows. {id} needs a non-empty segment, {file...} may be empty, and a
  // GET pattern also takes HEAD but not POST.
  const Case cases[] = {
      {V::get, "/build?branch=main", "trigger|"},
      {V::post, "/build", "trigger|"},
      {V::get, "/build/12", "page|12"},
      {V::get, "/build/", "index|"},
      {V::get, "/build/1/2", "index|"},
      {V::get, "/build/a%2Fb", "page|a/b"},
      {V::get, "/build/7/log", "log|7"},
      {V::post, "/build/7/cancel", "cancel|7"},
      {V::get, "/build/7/log/x", "index|"},
      {V::get, "/build/7/logs", "index|"},
      {V::get, "/test.sh?id=1", "test|"},
      {V::get, "/artifacts/", "artifacts|"},
      {V::get, "/artifacts/build-x/kilnyard-linux-amd64", "artifacts|build-x/kilnyard-linux-amd64"},
      {V::head, "/artifacts/x", "artifacts|x"},
      {V::post, "/artifacts/x", "index|"},
      {V::get, "/artifacts%2Fx", "index|"},
      {V::get, "/service-script", "service|"},
      {V::get, "/install.sh", "install|"},
      {V::get, "/install.sh/", "index|"},
      {V::get, "/nothing/here", "index|"},
      {V::delete_, "/", "index|"},
      {V::get, "/b%75ild", "trigger|"},
  };
  for (const Case& c : cases) {
    StringResponse res = run(router, c.method, c.target);
    EXPECT_EQ(res.result_int(), 200) << c.target;
    EXPECT_EQ(res.body(), c.expected) << beast_http::to_string(c.method) << " " << c.target;
  }
}

TEST(Router, RedirectsToCanonicalPaths) {
  const Router router = makeRouter();
  struct Case {
    beast_http::verb method;
    std::string target;
    std::string location;
  };
  // Two reasons lead to a 301: a path that lacks the slash of a subtree route, and a path with
  // doubled slashes or dot segments. In both, the query is carried over unchanged.
  const Case cases[] = {
      {beast_http::verb::get, "/artifacts", "/artifacts/"},
      {beast_http::verb::head, "/artifacts?x=1", "/artifacts/?x=1"},
      {beast_http::verb::get, "//build", "/build"},
      {beast_http::verb::get, "/a/../artifacts/x", "/artifacts/x"},
      {beast_http::verb::get, "/./install.sh?id=1", "/install.sh?id=1"},
  };
  for (const Case& c : cases) {
    StringResponse res = run(router, c.method, c.target);
    EXPECT_EQ(res.result_int(), 301) << c.target;
    EXPECT_EQ(res[beast_http::field::location], c.location) << c.target;
  }
  // Without a GET route for it, "/artifacts" by POST is just another path.
  EXPECT_EQ(run(router, beast_http::verb::post, "/artifacts").body(), "index|");
}

TEST(Router, ObserverSeesPatternAndStatusOfEveryReply) {
  Router router;
  // No "/" route is registered here, so "/nothing" ends in a 404 instead of an index page.
  router.Handle("GET /artifacts/{file...}", named("artifacts"));
  router.Handle("/gone", Sync([](const Request&) { return Reply{Abandon{"broken"}}; }));
  router.Handle("/busy", Sync([](const Request&) {
                  return TextError(beast_http::status::conflict, "busy");
                }));
  std::vector<std::pair<std::string, unsigned>> seen;
  router.Observe([&seen](std::string_view route, unsigned status) {
    seen.emplace_back(std::string(route), status);
  });
  run(router, beast_http::verb::head, "/artifacts/a/b");
  run(router, beast_http::verb::get, "/busy?x=1");
  run(router, beast_http::verb::get, "/artifacts");
  run(router, beast_http::verb::get, "/nothing");
  // Spawned by hand because run() would throw on an Abandon reply.
  beast_http::request<beast_http::string_body> msg{beast_http::verb::get, "/gone", 11};
  msg.set(beast_http::field::host, "example.com");
  asio::io_context io;
  auto future = asio::co_spawn(io, HandleMessage(router, std::move(msg)), asio::use_future);
  io.run();
  EXPECT_TRUE(std::holds_alternative<Abandon>(future.get()));
  // The route is reported as it was registered, method prefix included. It is empty when the
  // router itself answered, by redirect or 404, and an abandoned reply counts as status 0.
  const std::vector<std::pair<std::string, unsigned>> want = {
      {"GET /artifacts/{file...}", 200}, {"/busy", 409}, {"", 301}, {"", 404}, {"/gone", 0}};
  EXPECT_EQ(seen, want);
}

TEST(Router, RedirectsNeverLeadToAnotherHost) {
  const Router router = makeRouter();
  // Browsers read a backslash like a slash, so "/\evil.com" in a Location would mean "//evil.com",
  // another host. Cleaning "/\evil.com/." yields just that path, hence the escaping after the
  // cleaning.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/\\evil.com/.", "/%5Cevil.com"},
      {"//\\evil.com", "/%5Cevil.com"},
      {"/./\\/evil.com", "/%5C/evil.com"},
      {"/a/..//evil.com/", "/evil.com/"},
      {"/artifacts/../\\evil.com?next=\\x", "/%5Cevil.com?next=%5Cx"},
  };
  for (const Case& c : cases) {
    StringResponse res = run(router, beast_http::verb::get, c.target);
    EXPECT_EQ(res.result_int(), 301) << c.target;
    EXPECT_EQ(res[beast_http::field::location], c.location) << c.target;
  }
}

TEST(SafeLocation, KeepsEveryLocationOnThisHost) {
  // Escapes already present stay as they are, so "%2F" does not become "%252F". A tab is escaped
  // because browsers drop it, which would join the slashes around it, and CR LF because it would
  // end the header line.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/build/3?x=1&y=%2F", "/build/3?x=1&y=%2F"},
      {"../app%20x", "../app%20x"},
      {"//evil.com/x", "/%2Fevil.com/x"},
      {"/\\evil.com", "/%5Cevil.com"},
      {"\\\\evil.com", "%5C%5Cevil.com"},
      {"/\t/evil.com", "/%09/evil.com"},
      {"/\r\nSet-Cookie: a", "/%0D%0ASet-Cookie:%20a"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeLocation(c.in), c.want) << c.in;
}

TEST(Router, RejectsBadHostsAndTargets) {
  const Router router = makeRouter();
  struct Case {
    std::string target;
    std::string host;
    int status;
    std::string body;
  };
  // The last row uses the absolute form of a target; only its path takes part in routing.
  const Case cases[] = {
      {"/", "", 400, "missing required Host header\n"},
      {"/", "a$(reboot)", 400, "malformed Host header\n"},
      {"/", "a b", 400, "malformed Host header\n"},
      {"/", "host:80x", 400, "malformed Host header\n"},
      {"/", "[::1]:8080", 200, "index|"},
      {"/", "build.example.com", 200, "index|"},
      {"/%zz", "h", 400, "invalid URL escape\n"},
      {"http://h/build", "h", 200, "trigger|"},
  };
  for (const Case& c : cases) {
    StringResponse res = run(router, beast_http::verb::get, c.target, c.host);
    EXPECT_EQ(res.result_int(), c.status) << c.host << " " << c.target;
    EXPECT_EQ(res.body(), c.body) << c.host << " " << c.target;
    if (c.status == 400) {
      EXPECT_EQ(res[beast_http::field::content_type], "text/plain; charset=utf-8");
      EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    }
  }
}

TEST(Request, FirstQueryValueCounts) {
  Request req;
  // "a%2Bb+c" must give "a+b c": turning plus signs into spaces after the percent decoding would
  // lose the escaped one. A key with an empty value yields "", distinct from nullopt for an absent
  // key.
  req.query = "branch=main&branch=other&token=a%2Bb+c&empty=";
  EXPECT_EQ(req.Query("branch"), "main");
  EXPECT_EQ(req.Query("token"), "a+b c");
  EXPECT_EQ(req.Query("empty"), "");
  EXPECT_EQ(req.Query("missing"), std::nullopt);
}

TEST(Reply, ConventionsForErrorsAndPages) {
  auto err = std::get<StringResponse>(TextError(beast_http::status::unauthorized, "nope"));
  EXPECT_EQ(err.body(), "nope\n");
  EXPECT_EQ(err[beast_http::field::content_type], "text/plain; charset=utf-8");
  // Ok() is given no type, so the header has to follow from the body's content.
  auto page = std::get<StringResponse>(Ok("<!DOCTYPE html><html></html>"));
  EXPECT_EQ(page[beast_http::field::content_type], "text/html; charset=utf-8");
  auto script = std::get<StringResponse>(Ok("#!/bin/sh\necho hi\n"));
  EXPECT_EQ(script[beast_http::field::content_type], "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kilnyard::http
