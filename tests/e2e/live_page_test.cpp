// A build's page in a real browser (headless Chromium) while the build runs:
// the page's script shows the output as make prints it, and the final facts
// once the build has ended.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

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

class LivePageE2E : public FixtureRepoSuite {};

TEST_F(LivePageE2E, OutputAppearsWhileTheBuildRunsThenTheFinalState) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps --test)";
  BuildServerOptions options;
  options.locator = repo->url;
  options.settings = {{"MaxBuilds", 1}};
  options.env = {"TICKS=900"};
  BuildServer kiln(options);
  const std::string trigger = "/build?branch=ticker&token=" + std::string(k_build_server_token);
  ASSERT_EQ(kiln.Get(trigger).status, 202);
  const std::string base = "http://127.0.0.1:" + std::to_string(kiln.port);

  // Build 0 runs: what the page shows of its output came through the
  // script, since the server sends a running build's page with an empty box.
  const CommandResult running = DumpDom(chromium, base + "/build/0", 3000);
  ASSERT_EQ(running.status, 0) << running.output;
  auto db = DecodeBuilds(ReadFile(kiln.Data() + "/db.json").value());
  ASSERT_TRUE(db.ok());
  EXPECT_FALSE(db->at(0)->StoppedAt) << "the build was still running after the page showed";
  EXPECT_NE(outputBox(running.output).find("tick 1\n"), std::string::npos) << running.output;
  EXPECT_NE(running.output.find("<td>State:</td><td>running</td>"), std::string::npos);

  // A build waits behind it. Once the page follows its output, the build is
  // cancelled: the page then shows how it ended, and drops its Cancel form.
  // The browser's virtual clock may run out as soon as the stream's header
  // is in, before the cancel reaches the server on a loaded machine; such a
  // page is still "queued", and the round is tried again with a new build.
  std::string ended_dom;
  int64_t id = 0;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(kiln.Get(trigger).status, 202);
    ++id;
    const std::string page = "/build/" + std::to_string(id);
    std::thread browser([&] { ended_dom = DumpDom(chromium, base + page, 20000).output; });
    EXPECT_TRUE(
        kiln.server->WaitForLog("following the output of build " + std::to_string(id), 120s));
    EXPECT_EQ(kiln.Post(page + "/cancel?token=" + std::string(k_build_server_token)).status, 202);
    browser.join();
    if (ended_dom.find("<td>State:</td><td>queued") == std::string::npos) break;
  }
  EXPECT_NE(ended_dom.find("<td>State:</td><td>ended</td>"), std::string::npos) << ended_dom;
  EXPECT_NE(ended_dom.find("<td>Build Exit Status: </td><td>-1</td>"), std::string::npos);
  EXPECT_EQ(ended_dom.find("<td>StoppedAt:</td><td>&lt;nil&gt;</td>"), std::string::npos);
  EXPECT_EQ(ended_dom.find("id=\"cancel\""), std::string::npos);
  EXPECT_EQ(outputBox(ended_dom), "build cancelled\n");

  EXPECT_EQ(kiln.Post("/build/0/cancel?token=" + std::string(k_build_server_token)).status, 202);
  kiln.WaitFinished(static_cast<size_t>(id) + 1);
}

}  // namespace
}  // namespace kilnyard::testing
