// A build's page in a real browser (headless Chromium) while the build runs:
// the page's script shows the output as make prints it, and the final facts
// once the build has ended.
#include <gtest/gtest.h>

#include <regex>

#include "store/db_codec.h"
#include "support/browser.h"
#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

using namespace std::chrono_literals;

// The text of the output box in `dom`.
std::string outputBox(const std::string& dom) {
  std::smatch box;
  if (!std::regex_search(dom, box, std::regex("<code id=\"output\"[^>]*>([^<]*)</code>"))) {
    return "";
  }
  return box[1].str();
}

bool hasEnded(const std::string& dom) {
  return dom.find("<td>State:</td><td>ended</td>") != std::string::npos &&
         dom.find("id=\"cancel\"") == std::string::npos;
}

class LivePageE2E : public FixtureRepoSuite {};

TEST_F(LivePageE2E, OutputAppearsWhileTheBuildRunsThenTheFinalState) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps --test)";
  BuildServerOptions options;
  options.locator = repo->url;
  options.settings = {{"MaxBuilds", 1}};
  options.env = {"TICKS=900"};
  BuildServer kiln(options);
  const std::string token(k_build_server_token);
  const std::string trigger = "/build?branch=ticker&token=" + token;
  ASSERT_EQ(kiln.Get(trigger).status, 202);
  const std::string base = "http://127.0.0.1:" + std::to_string(kiln.port);

  // Build 0 runs: what the page shows of its output came through the
  // script, since the server sends a running build's page with an empty box.
  BrowserPage running(chromium, base + "/build/0");
  ASSERT_TRUE(running.ok());
  const std::string first = running.WaitForDom(
      [](const std::string& dom) { return outputBox(dom).find("tick 1\n") != std::string::npos; },
      60s);
  auto db = DecodeBuilds(ReadFile(kiln.Data() + "/db.json").value());
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(db->at(0)->StoppedAt) << "the build was still running after the page showed";
  EXPECT_NE(outputBox(first).find("tick 1\n"), std::string::npos) << first;
  EXPECT_NE(first.find("<td>State:</td><td>running</td>"), std::string::npos) << first;

  // Build 1 waits behind it. Once its page follows the (empty) output, the
  // build is cancelled: the page then shows how it ended and drops its
  // Cancel form.
  ASSERT_EQ(kiln.Get(trigger).status, 202);
  BrowserPage queued(chromium, base + "/build/1");
  ASSERT_TRUE(queued.ok());
  ASSERT_TRUE(kiln.server->WaitForLog("following the output of build 1", 60s));
  EXPECT_EQ(kiln.Post("/build/1/cancel?token=" + token).status, 202);
  const std::string ended = queued.WaitForDom(hasEnded, 60s);
  EXPECT_TRUE(hasEnded(ended)) << ended;
  EXPECT_NE(ended.find("<td>Build Exit Status: </td><td>-1</td>"), std::string::npos) << ended;
  EXPECT_EQ(ended.find("<td>StoppedAt:</td><td>&lt;nil&gt;</td>"), std::string::npos);
  EXPECT_EQ(outputBox(ended), "build cancelled\n");

  // The running build's page, open all along, ends the same way with the
  // output it followed before the last line.
  EXPECT_EQ(kiln.Post("/build/0/cancel?token=" + token).status, 202);
  const std::string stopped = running.WaitForDom(hasEnded, 60s);
  EXPECT_TRUE(hasEnded(stopped)) << stopped;
  const std::string output = outputBox(stopped);
  const std::string last = "\nbuild cancelled\n";
  EXPECT_NE(output.find("tick 1\n"), std::string::npos) << output;
  ASSERT_GE(output.size(), last.size()) << output;
  EXPECT_EQ(output.substr(output.size() - last.size()), last) << output;
  kiln.WaitFinished(2);
}

}  // namespace
}  // namespace kilnyard::testing
