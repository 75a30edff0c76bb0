// The history page of the real server over a seeded database: which builds
// the charts link to, narrowing to one branch, hostile branch names, and the
// page in a real browser (headless Chromium).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "support/browser.h"
#include "support/seeded_server.h"
#include "support/web_client.h"
#include "util/time.h"

namespace kilnyard::testing {
namespace {

using namespace std::chrono_literals;

const std::string k_hostile = "x<b>&\"q'";

// Created `ago` before now, in the form MakeBuild reads.
std::string ago(Nanos d) { return FormatRFC3339(Now() - d); }

// The builds that the page's charts link to, with repeats.
std::multiset<int> chartLinks(const std::string& body) {
  std::multiset<int> ids;
  static const std::regex k_chart("<svg[^>]*>[\\s\\S]*?</svg>");
  static const std::regex k_link("<a href=\"/build/(\\d+)\">");
  for (std::sregex_iterator svg(body.begin(), body.end(), k_chart), end; svg != end; ++svg) {
    const std::string chart = svg->str();
    for (std::sregex_iterator it(chart.begin(), chart.end(), k_link); it != end; ++it) {
      ids.insert(std::stoi((*it)[1]));
    }
  }
  return ids;
}

SeededServerOptions seeded() {
  return {{MakeBuild(0, "main", ago(24h), Outcome::Passed),
           MakeBuild(1, "main", ago(100 * 24h), Outcome::Passed),
           MakeBuild(2, k_hostile, ago(48h), Outcome::Failed),
           // Left running in the database: ended as interrupted at start-up.
           MakeBuild(3, "main", ago(72h), Outcome::Running),
           MakeBuild(4, "gone", ago(120 * 24h), Outcome::Passed),
           MakeBuild(5, k_hostile, ago(1h), Outcome::Passed)},
          {},
          {}};
}

TEST(HistoryE2E, ChartsLinkEachBuildOfTheWindowOnce) {
  SeededServer s(seeded());
  ASSERT_TRUE(s.ok()) << (s.server ? s.server->Stderr() : "");

  const HttpReply all = s.Get("/history");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(chartLinks(all.body), (std::multiset<int>{0, 2, 3, 5}));
  // The interrupted build is drawn as stopped early, the others by outcome.
  for (const auto& [id, outcome] :
       {std::pair{0, "success"}, std::pair{2, "failure"}, std::pair{3, "cancelled"}}) {
    EXPECT_TRUE(std::regex_search(
        all.body, std::regex("<a href=\"/build/" + std::to_string(id) +
                             "\"><title>[^<]*</title><circle class=\"" + outcome + "\"")))
        << id;
  }
  EXPECT_EQ(all.body.find(">gone<"), std::string::npos);
  // The hostile branch comes escaped wherever it lands: heading, link, label.
  EXPECT_EQ(all.body.find(k_hostile), std::string::npos);
  EXPECT_EQ(all.body.find("<b>"), std::string::npos);
  EXPECT_NE(all.body.find(">x&lt;b&gt;&amp;&#34;q&#39;</a></h2>"), std::string::npos) << all.body;
  EXPECT_NE(all.body.find("aria-label=\"durations of the builds of x&lt;b&gt;&amp;&#34;q&#39;\""),
            std::string::npos);
  EXPECT_NE(all.body.find("href=\"/history?branch=x%3Cb%3E%26%22q%27\""), std::string::npos);
  // main first, though the hostile branch built last.
  EXPECT_LT(all.body.find(">main</a></h2>"), all.body.find(">x&lt;b"));

  const HttpReply one = s.Get("/history?branch=x%3Cb%3E%26%22q%27");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(chartLinks(one.body), (std::multiset<int>{2, 5}));
  EXPECT_NE(one.body.find("<h1>Build history of x&lt;b&gt;&amp;&#34;q&#39;</h1>"),
            std::string::npos)
      << one.body;

  for (const std::string branch : {"gone", "nope"}) {
    const HttpReply none = s.Get("/history?branch=" + branch);
    EXPECT_EQ(none.status, 200);
    EXPECT_TRUE(chartLinks(none.body).empty());
    EXPECT_NE(none.body.find("No builds for " + branch + " in the last 90 days."),
              std::string::npos)
        << none.body;
  }

  EXPECT_NE(s.Get("/").body.find("<a href=\"/history\">history</a>"), std::string::npos);
}

TEST(HistoryE2E, BrowserShowsTheDotsAndFollowsOneToItsBuild) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps --test)";
  SeededServer s(seeded());
  ASSERT_TRUE(s.ok()) << (s.server ? s.server->Stderr() : "");

  BrowserPage page(chromium, s.Url("/history?branch=main"));
  ASSERT_TRUE(page.ok());
  const std::string dom = page.WaitForDom(
      [](const std::string& d) { return d.find("</footer>") != std::string::npos; }, 30s);
  ASSERT_NE(dom.find("</footer>"), std::string::npos) << dom;
  EXPECT_EQ(page.Evaluate("document.querySelectorAll('svg a circle').length"), "2");
  // The chart is laid out: its dots have a size on the screen.
  EXPECT_EQ(page.Evaluate("[...document.querySelectorAll('svg a circle')].every("
                          "c => c.getBoundingClientRect().width > 0)"),
            "true");

  const std::string shot = s.dir.path() + "/history.png";
  ASSERT_TRUE(page.Screenshot(shot));
  std::ifstream png(shot, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");

  // Click the newest dot, as a user would.
  const std::optional<std::string> where = page.Evaluate(
      "(() => { const c = [...document.querySelectorAll('svg a circle')].pop();"
      " c.scrollIntoView({block: 'center'});"
      " const r = c.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  ASSERT_TRUE(where);
  double x = 0;
  double y = 0;
  ASSERT_EQ(std::sscanf(where->c_str(), "[%lf,%lf]", &x, &y), 2) << *where;
  ASSERT_TRUE(page.Click(x, y));
  const std::string build = page.WaitForDom(
      [](const std::string& d) {
        return d.find("<title>kilnyard-build</title>") != std::string::npos;
      },
      30s);
  EXPECT_NE(build.find("<title>kilnyard-build</title>"), std::string::npos) << build;
  EXPECT_EQ(page.Evaluate("location.pathname"), "\"/build/0\"");
}

}  // namespace
}  // namespace kilnyard::testing
