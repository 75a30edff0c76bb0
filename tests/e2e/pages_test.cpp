// The pages and the deployment scripts of the real binary over loopback, with
// a seeded build database and script templates beside the configuration.
#include <gtest/gtest.h>

#include <regex>

#include "support/seeded_server.h"
#include "support/web_client.h"

namespace kilnyard::testing {
namespace {

const std::vector<std::string> k_commands = {"echo one & two < three",
                                             "printf \"%s\\n\" \"double quoted\""};

// Builds 0 (main, passed), 1 (feat#1, failed with markup in its output) and
// 2 (main, left running: the server ends it as interrupted when it starts).
std::vector<std::shared_ptr<Build>> threeBuilds() {
  auto failed = MakeBuild(1, "feat#1", "2025-03-07T14:06:09Z", Outcome::Failed);
  failed->Stdout = "\nabout to fail <&>\n";
  return {MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed), failed,
          MakeBuild(2, "main", "2025-03-07T14:07:09Z", Outcome::Running)};
}

TEST(PagesE2E, PagesAndScripts) {
  const auto builds = threeBuilds();
  SeededServer s({builds, k_commands, {}});
  ASSERT_TRUE(s.ok()) << (s.server ? s.server->Stderr() : "");

  HttpReply index = s.Get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  const size_t b2 = index.body.find("<a href=\"/build/2\">");
  const size_t b1 = index.body.find("<a href=\"/build/1\">");
  const size_t b0 = index.body.find("<a href=\"/build/0\">");
  ASSERT_NE(b0, std::string::npos) << index.body;
  EXPECT_LT(b2, b1);
  EXPECT_LT(b1, b0);
  EXPECT_NE(
      index.body.find("<a href=\"/artifacts/build-feat%231-" + builds[1]->Commit->Hash + "\">"),
      std::string::npos);
  EXPECT_NE(
      index.body.find("GET https://127.0.0.1:" + std::to_string(s.port) + "/build?branch=main"),
      std::string::npos);

  HttpReply page = s.Get("/build/1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(">\nabout to fail &lt;&amp;&gt;\n</code>"), std::string::npos)
      << page.body;
  EXPECT_EQ(s.Get("/build/abc").body, "bad id\n");
  EXPECT_EQ(s.Get("/build/3").status, 404);

  HttpReply install = s.Get("/install.sh?id=main", {{"Host", "ci.example:8443"}});
  ASSERT_EQ(install.status, 200);
  EXPECT_EQ(install.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(
      install.body.find("artifacts=\"https://ci.example:8443/artifacts/" + builds[2]->Slug +
                        "\"\ncurl -fsS ${KILNYARD_AUTH:+-H \"Authorization: $KILNYARD_AUTH\"} "
                        "\"$artifacts/kilnyard-linux-amd64\""),
      std::string::npos)
      << install.body;

  HttpReply test = s.Get("/test.sh?id=1");
  ASSERT_EQ(test.status, 200);
  EXPECT_TRUE(test.body.ends_with("\n" + k_commands[0] + "\n" + k_commands[1] + "\n\n"))
      << test.body;
  EXPECT_EQ(s.Get("/test.sh?id=3").body, "out of bounds id\n");
  EXPECT_EQ(s.Get("/install.sh").body, "bad id:parsing \"\": not a decimal integer\n");

  HttpReply service = s.Get("/service-script");
  EXPECT_EQ(service.status, 200);
  EXPECT_EQ(service.body.rfind("#!/sbin/openrc-run\n", 0), 0u);
}

TEST(PagesE2E, BrokenInstallTemplateClosesTheConnectionOnly) {
  SeededServer s({threeBuilds(), k_commands, {{"install.sh", "#!/bin/sh\n{{.Nope"}}});
  ASSERT_TRUE(s.ok()) << (s.server ? s.server->Stderr() : "");

  // Closed without a reply: not even a status line.
  EXPECT_EQ(s.Get("/install.sh?id=0").status, 0);
  EXPECT_EQ(RawExchange(s.port, "GET /install.sh?id=main HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  // On a kept-alive connection, the reply before it goes out whole and
  // nothing follows.
  const std::string both = RawExchange(s.port,
                                       "GET /service-script HTTP/1.1\r\nHost: h\r\n\r\n"
                                       "GET /install.sh?id=0 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(both.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << both;
  EXPECT_TRUE(both.ends_with("need net\n}\n")) << both;
  EXPECT_EQ(both.find("HTTP/1.1", 1), std::string::npos) << both;
  // The choice of build still answers before the template is touched.
  EXPECT_EQ(s.Get("/install.sh?id=9").body, "out of bounds id\n");

  // The server goes on serving everything else.
  EXPECT_EQ(s.Get("/test.sh?id=0").status, 200);
  EXPECT_EQ(s.Get("/").status, 200);
  EXPECT_TRUE(s.server->WaitForLog("install.sh:2: unclosed action")) << s.server->Stderr();
  EXPECT_NE(s.server->Stderr().find("abandoned request GET /install.sh"), std::string::npos)
      << s.server->Stderr();
  EXPECT_FALSE(s.server->WaitExit(0ms));
}

}  // namespace
}  // namespace kilnyard::testing
