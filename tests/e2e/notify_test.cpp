// Commit statuses and announcements from the real server: the forge and the
// announcement receiver stand in as loopback receivers.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/receiver.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using nlohmann::json;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::ReceivedRequest;
using testing::Receiver;

// Points a real server at loopback Receivers, triggers builds over HTTP and then reads back what
// the receivers got. WaitFinished holds until builds have ended and WaitFor until posts have come
// in, so the counts are checked only once there is something to count. statesOf then picks one
// commit's posts out of the list that all builds share. The first test runs a pass, a failure and
// a shutdown on one server, so its build ids and post totals carry on from step to step. The
// second uses a receiver that gives no answer.
constexpr const char* k_forge_token = "forge-token-7d1c";
constexpr const char* k_notify_secret = "notify-secret-42ab";

class NotifyE2ETest : public testing::FixtureRepoSuite {};

std::string trigger(const std::string& branch) {
  return "/build?branch=" + branch + "&token=" + testing::k_build_server_token;
}

// The states posted for commit `sha`, in the order they came.
std::vector<std::string> statesOf(const std::vector<ReceivedRequest>& got, const std::string& sha) {
  std::vector<std::string> states;
  for (const auto& r : got) {
    // The whole target has to match, so posts for other commits are skipped. A body without a
    // string state throws and so fails the test.
    if (r.target == "/repos/team/app/statuses/" + sha) {
      states.push_back(json::parse(r.body)["state"].get<std::string>());
    }
  }
  return states;
}

TEST_F(NotifyE2ETest, StatusesAndAnnouncementsFollowEachBuild) {
  Receiver forge;
  Receiver announcements;
  testing::TempDir secrets;
  const std::string token_file = secrets.path() + "/forge-token";
  // The file ends in a newline, while the authorization check below expects the bare token: the
  // line end must not reach the header.
  ASSERT_TRUE(WriteFile(token_file, std::string(k_forge_token) + "\n", 0600));
  BuildServerOptions options;
  options.locator = repo->url;
  options.env = {"TICKS=600"};
  options.settings = {{"MaxBuilds", 1},
                      {"PublicURL", "https://ci.example.org"},
                      {"ForgeStatus", "github"},
                      {"ForgeURL", forge.URL()},
                      {"ForgeRepo", "team/app"},
                      {"ForgeTokenFile", token_file},
                      {"NotifyURL", announcements.URL() + "/hook"},
                      {"NotifySecret", k_notify_secret}};
  BuildServer kiln(options);
  ASSERT_EQ(kiln.Get(trigger("main")).status, 202);
  // Main has to finish before fail is triggered: that makes them builds 0 and 1, and the URL and
  // id checks below count on it.
  ASSERT_EQ(kiln.WaitFinished(1).size(), 1u);
  ASSERT_EQ(kiln.Get(trigger("fail")).status, 202);
  ASSERT_EQ(kiln.WaitFinished(2).size(), 2u);

  // Two pending posts and one final post for each of two builds make 6. WaitFinished counted
  // builds, not posts, so the posts need a wait of their own.
  auto got = forge.WaitFor(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(statesOf(got, repo->Tip("main")),
            (std::vector<std::string>{"pending", "pending", "success"}));
  EXPECT_EQ(statesOf(got, repo->Tip("fail")),
            (std::vector<std::string>{"pending", "pending", "failure"}));
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + k_forge_token);
    EXPECT_EQ(r.Header("accept"), "application/vnd.github+json");
    EXPECT_FALSE(r.Header("user-agent").empty());
    const json body = json::parse(r.body);
    EXPECT_EQ(body["context"], "kilnyard");
    EXPECT_TRUE(body["target_url"] == "https://ci.example.org/build/0" ||
                body["target_url"] == "https://ci.example.org/build/1")
        << r.body;
  }

  // Only the failure is announced (the default NotifyOn), signed.
  const auto announced = announcements.WaitFor(1);
  ASSERT_EQ(announced.size(), 1u);
  const std::string signature = announced[0].Header("x-kilnyard-signature-256");
  // The prefix is 7 characters long, hence substr(7). It is tested first because substr throws on
  // a shorter string, such as a missing header. The HMAC is taken over the body as received, since
  // parsing and printing the JSON again could change its bytes.
  EXPECT_TRUE(signature.starts_with("sha256=") &&
              HmacSha256HexMatches(k_notify_secret, announced[0].body, signature.substr(7)))
      << signature;
  const json note = json::parse(announced[0].body);
  EXPECT_EQ(note["id"], 1);
  EXPECT_EQ(note["branch"], "fail");
  EXPECT_EQ(note["status"], "failure");
  // Build 0 passed, but on main; fail has no earlier build to report.
  EXPECT_EQ(note["previous_status"], nullptr);
  EXPECT_EQ(note["url"], "https://ci.example.org/build/1");

  // The page shows how the last post went, once it is noted.
  std::string page;
  // Gives up after 500 rounds of 20 ms, about 10 s plus the requests; the check below then prints
  // the last page.
  for (int i = 0; i < 500 && page.find("failure posted") == std::string::npos; ++i) {
    page = kiln.Get("/build/1").body;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(page.find("Forge status:</td><td>failure posted"), std::string::npos) << page;

  // A build stopped by the server's shutdown ends as an error on the forge.
  ASSERT_EQ(kiln.Get(trigger("ticker")).status, 202);
  // The 6 earlier posts plus 2 pending ones make 8. Waiting for the second pending post makes sure
  // that the signal meets a started build.
  ASSERT_EQ(forge.WaitFor(8).size(), 8u);  // queued and started
  ::kill(kiln.server->pid(), SIGTERM);
  EXPECT_EQ(kiln.server->WaitExit(std::chrono::seconds(30)), 0) << kiln.server->Stderr();
  // No waiting here: the server has exited, so the ninth post must already have arrived.
  got = forge.WaitFor(9, std::chrono::seconds(0));
  EXPECT_EQ(statesOf(got, repo->Tip("ticker")),
            (std::vector<std::string>{"pending", "pending", "error"}));

  // Neither secret shows in the log.
  const std::string log = kiln.server->Stderr() + kiln.server->Stdout();
  EXPECT_EQ(log.find(k_forge_token), std::string::npos);
  EXPECT_EQ(log.find(k_notify_secret), std::string::npos);
}

TEST_F(NotifyE2ETest, ForgeThatNeverAnswersDelaysNoBuild) {
  Receiver silent(std::vector<int>{});
  BuildServerOptions options;
  options.locator = repo->url;
  options.settings = {{"ForgeStatus", "gitea"},
                      {"ForgeURL", silent.URL()},
                      {"ForgeRepo", "team/app"},
                      {"NotifyURL", silent.URL()}};
  BuildServer kiln(options);
  ASSERT_EQ(kiln.Get(trigger("main")).status, 202);
  const BuildList builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, 0);
  // Shows that a post was really tried; without it the test would also pass if the server sent
  // nothing.
  EXPECT_FALSE(silent.WaitFor(1).empty());
  // The post in flight is cut short at shutdown.
  ::kill(kiln.server->pid(), SIGTERM);
  EXPECT_EQ(kiln.server->WaitExit(std::chrono::seconds(30)), 0) << kiln.server->Stderr();
}

}  // namespace
}  // namespace kilnyard
