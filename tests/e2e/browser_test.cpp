// The index page in a real browser (headless Chromium): the page's script
// replaces the server's time in the "curr-time" cell with the browser's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "support/seeded_server.h"
#include "support/web_client.h"

namespace kilnyard::testing {
namespace {

// The chromium executable on PATH, or "".
std::string findChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(BrowserE2E, CurrentTimeCellShowsTheBrowsersIsoTime) {
  const std::string chromium = findChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps --test)";

  SeededServer s({{MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed),
                   MakeBuild(1, "feat#1", "2025-03-07T14:06:09Z", Outcome::Running)},
                  {},
                  {}});
  ASSERT_TRUE(s.ok()) << (s.server ? s.server->Stderr() : "");
  TempDir profile;
  // The virtual time budget lets the page's 1000 ms timer fire a few times
  // without the test waiting for it in real time.
  CommandResult run =
      RunCommand({"timeout", "120", chromium, "--headless", "--no-sandbox", "--disable-gpu",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-quic", "--user-data-dir=" + profile.path(),
                  "--virtual-time-budget=3000", "--dump-dom", s.Url("/")});
  ASSERT_EQ(run.status, 0) << run.output;

  std::smatch cell;
  ASSERT_TRUE(std::regex_search(run.output, cell, std::regex("<td id=\"curr-time\">([^<]*)</td>")))
      << run.output;
  EXPECT_TRUE(
      std::regex_match(cell[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << "curr-time holds \"" << cell[1] << "\"";
  // The rest of the page came through the browser's parser intact.
  EXPECT_NE(run.output.find("<a href=\"/build/1\">c0de0001</a>"), std::string::npos);
  EXPECT_NE(run.output.find("<circle cx=\"8\" cy=\"8\" r=\"4\" stroke-width=\"3\" fill=\"white\" "
                            "stroke=\"black\"></circle>"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace kilnyard::testing
