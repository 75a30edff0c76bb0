/*
 * Checks that a data directory is served over HTTP, first the prefix removal alone on a table of
 * requests, then the whole route. The fixture lays out a data directory holding one build, puts a
 * marked file beside it outside the served tree, and registers the artifacts handler on a router.
 * The tests push in-memory requests through that router and read back status, headers and body.
 * Leaks are found by marker text: files that must stay unreachable contain words such as SECRET or
 * [half, and the replies are searched for them.
 */
#include "web/artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/router.h"
#include "http/server.h"
#include "support/replies.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace asio = boost::asio;
using http::beast_http::verb;
using testing::Materialize;
using testing::SentReply;

http::Request request(std::string path, std::string raw_path) {
  http::Request req;
  req.path = std::move(path);
  req.raw_path = std::move(raw_path);
  req.query = "x=1";
  return req;
}

TEST(StripPrefix, Table) {
  struct Case {
    std::string path, raw;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Both forms must carry the prefix when a raw path is given: "/artifacts%2Fx" decodes to a path
  // that has it, but the raw text does not, so the result is nullopt. The match is case-sensitive
  // and includes the last slash, so "/artifacts" fails while "/artifacts/" leaves an empty path.
  const Case cases[] = {
      {"/artifacts/a/b", "/artifacts/a/b", {{"a/b", "a/b"}}},
      {"/artifacts/", "/artifacts/", {{"", ""}}},
      {"/artifacts/a b", "/artifacts/a%20b", {{"a b", "a%20b"}}},
      // No raw path: only the path needs the prefix.
      {"/artifacts/x", "", {{"x", ""}}},
      {"/artifacts", "/artifacts", std::nullopt},
      {"/other/x", "/other/x", std::nullopt},
      {"/artifacts/x", "/artifacts%2Fx", std::nullopt},
      {"/Artifacts/x", "/Artifacts/x", std::nullopt},
  };
  for (const Case& c : cases) {
    const http::Request req = request(c.path, c.raw);
    auto got = StripPrefix("/artifacts/", req);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    // The request passed in must keep its own paths; the shortened ones belong to the returned
    // request.
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.raw_path, c.raw);
    if (got) {
      EXPECT_EQ(got->path, c.want->first) << c.path;
      EXPECT_EQ(got->raw_path, c.want->second) << c.path;
      EXPECT_EQ(got->query, "x=1");
    }
  }
}

// The whole request path without sockets: parsing, router, handler.
class ArtifactsRoute : public ::testing::Test {
 protected:
  // The two files named secret.txt differ in content, so a reply shows which one was reached:
  // "inside" is in the data directory, "OUTSIDE-SECRET" one level above it. The handler is built
  // last, once the config has its paths.
  void SetUp() override {
    data = dir.path() + "/data";
    ASSERT_TRUE(WriteFile(dir.path() + "/secret.txt", "OUTSIDE-SECRET", 0644));
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data + "/build-main-abc").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(data + "/secret.txt", "inside", 0644));
    ASSERT_TRUE(WriteFile(data + "/build-main-abc/tool", "TOOL", 0644));
    config.DataDir = data;
    config.ConfigPath = dir.path() + "/config.json";
    router.Handle("GET /artifacts/{file...}", ArtifactsHandler(ArtifactsTree(config)));
  }

  SentReply send(verb method, const std::string& target) {
    http::beast_http::request<http::beast_http::string_body> msg{method, target, 11};
    msg.set(http::beast_http::field::host, "example.com");
    asio::io_context io;
    // run() returns when the context has no work left, so the coroutine has finished before get(),
    // which also rethrows an exception it ended with.
    auto future = asio::co_spawn(io, http::HandleMessage(router, std::move(msg)), asio::use_future);
    io.run();
    return Materialize(future.get());
  }

  testing::TempDir dir;
  std::string data;
  Config config;
  http::Router router;
};

TEST_F(ArtifactsRoute, ConfigurationAndUnfinishedSavesStayPrivate) {
  // An operator who keeps the configuration in the data directory.
  config.ConfigPath = data + "/config.json";
  // SetUp built its handler while the config path was outside the data directory, so the route is
  // built again from the changed config.
  http::Router inside;
  inside.Handle("GET /artifacts/{file...}", ArtifactsHandler(ArtifactsTree(config)));
  router = std::move(inside);
  ASSERT_TRUE(WriteFile(config.ConfigPath, "{\"Token\": \"TOKEN-SECRET\"}", 0600));
  ASSERT_TRUE(WriteFile(data + "/db.json", "[]", 0644));
  ASSERT_TRUE(WriteFile(data + "/.db.json.tmp-41-0", "[half", 0644));
  ASSERT_TRUE(WriteFile(data + "/.db-backup.tmp-41-1", "[half", 0644));
  // A relative link target is resolved from the directory that holds the link, so this one leads
  // to config.json in the data directory.
  ASSERT_EQ(::symlink("../config.json", (data + "/build-main-abc/cfg").c_str()), 0);
  // A build's links to a save in progress, and to a directory of that name.
  ASSERT_EQ(::symlink("../.db.json.tmp-41-0", (data + "/build-main-abc/db").c_str()), 0);
  ASSERT_EQ(::symlink("../.db-backup.tmp-41-1", (data + "/build-main-abc/bk").c_str()), 0);
  ASSERT_EQ(::mkdir((data + "/.db.json.tmp-dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(data + "/.db.json.tmp-dir/x", "[half", 0644));
  ASSERT_EQ(::symlink("../.db.json.tmp-dir", (data + "/build-main-abc/d").c_str()), 0);
  for (const char* target : {"/artifacts/config.json", "/artifacts/build-main-abc/cfg",
                             "/artifacts/.db.json.tmp-41-0", "/artifacts/.db-backup.tmp-41-1",
                             "/artifacts/build-main-abc/db", "/artifacts/build-main-abc/bk",
                             "/artifacts/build-main-abc/d/x", "/artifacts/build-main-abc/d/"}) {
    SentReply r = send(verb::get, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("[half"), std::string::npos) << target;
  }
  // The finished save is served, so the refusals above do not hinge on the .json ending.
  EXPECT_EQ(send(verb::get, "/artifacts/db.json").status, 200);
  const std::string listing = send(verb::get, "/artifacts/").body;
  EXPECT_EQ(listing.find("config.json"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".tmp-"), std::string::npos) << listing;
}

TEST_F(ArtifactsRoute, ServesTheDataDirectory) {
  SentReply r = send(verb::get, "/artifacts/build-main-abc/tool");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "TOOL");
  EXPECT_EQ(send(verb::head, "/artifacts/build-main-abc/tool").status, 200);

  r = send(verb::get, "/artifacts/build-main-abc");
  EXPECT_EQ(r.status, 301);
  // A relative location replaces the last segment of the request path: from
  // /artifacts/build-main-abc it leads to /artifacts/build-main-abc/.
  EXPECT_EQ(r.Header("location"), "build-main-abc/");
  r = send(verb::get, "/artifacts");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/artifacts/");
  r = send(verb::get, "/artifacts/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<a href=\"build-main-abc/\">build-main-abc/</a>"), std::string::npos);
  // An encoded slash stays part of the name in the redirect.
  ASSERT_EQ(::mkdir((data + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((data + "/a/b").c_str(), 0755), 0);
  // Decoded, the name reaches directory b inside a, so it redirects like a directory asked for by
  // its plain path.
  r = send(verb::get, "/artifacts/a%2Fb");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "a%2Fb/");
  EXPECT_EQ(send(verb::get, "/artifacts/a%2Fb/").status, 200);
}

TEST_F(ArtifactsRoute, HostileTargetsStayInsideTheDataDirectory) {
  const std::string targets[] = {
      "/artifacts/../secret.txt",
      "/artifacts/%2e%2e/secret.txt",
      "/artifacts/%2E%2E/%2E%2E/secret.txt",
      "/artifacts/.%2e/secret.txt",
      "/artifacts/%2e%2e%2fsecret.txt",
      "/artifacts/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/artifacts/build-main-abc/%2e%2e/%2e%2e/secret.txt",
      "/artifacts/%252e%252e/secret.txt",
      "/artifacts/%252e%252e%252fsecret.txt",
      "/artifacts/..%5csecret.txt",
      "/artifacts/..%5c..%5csecret.txt",
      "/artifacts/%5c..%5c..%5csecret.txt",
      "/artifacts/..\\secret.txt",
      "/artifacts/%c0%ae%c0%ae/secret.txt",
      "/artifacts/%c0%ae%c0%ae%c0%afsecret.txt",
      "/artifacts/%e0%80%ae%e0%80%ae/secret.txt",
      "/artifacts/..%00/secret.txt",
      "/artifacts/%00../../secret.txt",
      "/artifacts/secret.txt%00.png",
      "/artifacts//../secret.txt",
      "/artifacts/%2f..%2f..%2fsecret.txt",
      "/artifacts/....//secret.txt",
      "/artifacts/%2e%2e",
      "/artifacts/%2e%2e/",
      "/artifacts/%",
      "/artifacts/%zz",
  };
  // The status is not checked on its own, since a target may be refused or resolve to something
  // inside. What must hold is that the outer file's marker is absent, and that a plain text
  // success is the inner secret.txt.
  for (const std::string& target : targets) {
    for (verb method : {verb::get, verb::head}) {
      SentReply r = send(method, target);
      EXPECT_FALSE(r.abandoned) << target;
      EXPECT_EQ(r.body.find("OUTSIDE"), std::string::npos) << target;
      if (r.status == 200 && r.Header("content-type").starts_with("text/plain")) {
        EXPECT_EQ(r.body, "inside") << target;
      }
    }
  }
  // Decoded once: "%2e%2e" arrives as "..", resolved at the root.
  EXPECT_EQ(send(verb::get, "/artifacts/%2e%2e/secret.txt").body, "inside");
  // The data directory does hold a secret.txt, so a name cut short at the NUL byte would be found
  // and give 200; the 404 shows that the whole name counts.
  EXPECT_EQ(send(verb::get, "/artifacts/secret.txt%00").status, 404);
}

}  // namespace
}  // namespace kilnyard
