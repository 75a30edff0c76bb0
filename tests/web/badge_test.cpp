/*
 * Checks the SVG badge that shows a branch's state, through the route and through the function
 * that draws it. The first test fills a client with builds in several states, fetches badges by
 * branch name and compares text, colour and headers. The second puts markup into the drawing
 * function's arguments and checks that the result is still well-formed XML with the text escaped.
 */
#include "web/badge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/formats.h"
#include "support/tempdir.h"
#include "support/web_client.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using testing::MakeBuild;
using testing::Outcome;
using testing::SentReply;

TEST(Badge, ShowsTheNewestBuildOfTheBranch) {
  testing::TempDir dir;
  Config config = DefaultConfig();
  config.DataDir = dir.path() + "/data";
  fs::create_directory(config.DataDir);
  testing::RouteClient client(config);
  // One time for the builds, so it cannot decide which is newest: main has a failed build 0 and a
  // passed build 1, and the badge must say passing.
  const std::string t = "2025-03-07T14:05:09Z";
  client.Add(*MakeBuild(0, "main", t, Outcome::Failed));
  client.Add(*MakeBuild(1, "main", t, Outcome::Passed));
  client.Add(*MakeBuild(2, "feature/x", t, Outcome::Passed));
  client.Add(*MakeBuild(3, "feature/x", t, Outcome::Failed));
  client.Add(*MakeBuild(4, "busy", t, Outcome::Running));
  auto queued = MakeBuild(5, "waiting", t, Outcome::Running);
  // Without a start time the build is still queued; its badge reads running all the same.
  queued->StartedAt.reset();
  client.Add(*queued);
  client.Add(*MakeBuild(6, "a&b", t, Outcome::Passed));

  struct Case {
    std::string target;
    std::string message;  // empty: 404
    std::string color;
  } cases[] = {
      {"/badge/main.svg", "passing", "#44cc11"},
      {"/badge/feature/x.svg", "failing", "#e05d44"},
      {"/badge/feature%2Fx.svg", "failing", "#e05d44"},
      {"/badge/busy.svg", "running", "#007ec6"},
      {"/badge/waiting.svg", "running", "#007ec6"},
      {"/badge/a%26b.svg", "passing", "#44cc11"},
      {"/badge/nosuch.svg", "unknown", "#9f9f9f"},
      {"/badge/Main.svg", "unknown", "#9f9f9f"},
      {"/badge/feature.svg", "unknown", "#9f9f9f"},
      {"/badge/main", "", ""},
      {"/badge/main.png", "", ""},
  };
  // A branch without builds still gets a 200 and a badge reading unknown; the 404 cases are the
  // targets that lack the .svg ending.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const SentReply reply = client.Get(c.target);
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, 404);
      continue;
    }
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "image/svg+xml");
    EXPECT_EQ(reply.Header("cache-control"), "no-cache");
    EXPECT_NE(reply.body.find(">" + c.message + "</text>"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find(">build</text>"), std::string::npos);
    EXPECT_NE(reply.body.find("fill=\"" + c.color + "\""), std::string::npos);
    const Status xml = testing::CheckXml(reply.body);
    EXPECT_TRUE(xml.ok()) << xml.error();
  }
  // HEAD has what GET has, bar the body.
  const SentReply head = client.Send(http::beast_http::verb::head, "/badge/main.svg");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-type"), "image/svg+xml");
}

TEST(Badge, EscapesItsTexts) {
  const std::string svg = BadgeSvg("<b>&\"'", "a]]>b", "\"red\"", "t</title><x>");
  const Status xml = testing::CheckXml(svg);
  EXPECT_TRUE(xml.ok()) << xml.error() << "\n" << svg;
  EXPECT_EQ(svg.find("<b>"), std::string::npos);
  EXPECT_EQ(svg.find("<x>"), std::string::npos);
  EXPECT_NE(svg.find("&lt;b&gt;&amp;&#34;&#39;"), std::string::npos) << svg;
  // A longer message makes a wider badge.
  auto width = [](const std::string& s) {
    // Seven is the length of width=" with its quote, so the position is that of the first digit:
    // width="90" gives the substring 90.
    const size_t at = s.find("width=\"") + 7;
    return std::stoi(s.substr(at, s.find('"', at) - at));
  };
  EXPECT_LT(width(BadgeSvg("build", "ok", "#fff", "")),
            width(BadgeSvg("build", "passing with warnings", "#fff", "")));
}

}  // namespace
}  // namespace kilnyard
