/*
 * Sends build requests to the /build route against a fixture repository and checks both the reply
 * and what the build log holds afterwards. Accepted requests start real builds that go on after
 * the 202, so the fixture waits for them at the end of each test. Tests that need other settings
 * copy the service's configuration, change the copy and pass it to make(), which replaces the
 * client. The cases cover the token check, branch names, the empty token and a lack of disk space.
 */
#include "web/trigger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "store/build_log.h"
#include "store/config.h"
#include "support/fixture_repo.h"
#include "support/tempdir.h"
#include "support/web_client.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using namespace std::chrono_literals;
using testing::FixtureRepo;
using testing::RouteClient;
using testing::SentReply;
using testing::TempDir;

constexpr const char* k_token = "s3cret-token";

class TriggerTest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    Config config = DefaultConfig();
    config.RepoLocator = repo->url;
    config.RepoName = "fixture";
    config.DataDir = dir.path() + "/data";
    config.Token = k_token;
    fs::create_directory(config.DataDir);
    make(config);
  }

  // The new client is constructed before the assignment destroys the old one, so both exist for a
  // moment over the same data directory. The tests call this before they have started a build.
  void make(const Config& config) { client = std::make_unique<RouteClient>(config); }

  SentReply send(beast_http::verb method, const std::string& target) {
    return client->Send(method, target, "ci.example:8080");
  }
  // Builds still work in `dir` after their reply, so the test must not end before they do. Running
  // out of time only records a failure; it does not stop a build.
  void TearDown() override { EXPECT_TRUE(client->WaitForBuilds(60s)) << "builds still running"; }

  TempDir dir;
  std::unique_ptr<RouteClient> client;
};

TEST_F(TriggerTest, Replies) {
  // Begins with `&` and so can only follow another parameter, as in "/build?branch=topic" + t.
  const std::string t = std::string("&token=") + k_token;
  const std::string unauthorized = "not authorized to do that!\n";
  // The rows show the order of the checks. Without a token only `main` gets through, so "/build"
  // alone gives 401, and the missing branch is reported only once the token is right. A token with
  // one character too many is as wrong as any other.
  struct Case {
    beast_http::verb method;
    std::string target;
    int status;
    std::string body;    // exact body, or its beginning when it ends in "…"
    std::string branch;  // the branch built, for 202
  } cases[] = {
      {beast_http::verb::get, "/build?branch=topic", 401, unauthorized, ""},
      {beast_http::verb::get, "/build?branch=topic&token=wrong", 401, unauthorized, ""},
      {beast_http::verb::get, "/build?branch=topic&token=" + std::string(k_token) + "x", 401,
       unauthorized, ""},
      {beast_http::verb::get, "/build?branch=Main", 401, unauthorized, ""},
      {beast_http::verb::get, "/build", 401, unauthorized, ""},
      {beast_http::verb::get, "/build?token=" + std::string(k_token), 400,
       "must specify branch query parameter\n", ""},
      {beast_http::verb::get, "/build?branch=-x" + t, 400,
       "failed to initialize new build: invalid branch name: must not start with \"-\"\n", ""},
      {beast_http::verb::get, "/build?branch=--upload-pack%3Dtouch%20x" + t, 400,
       "failed to initialize new build: invalid branch name: must not start with \"-\"\n", ""},
      {beast_http::verb::get, "/build?branch=nosuch" + t, 400, "failed to initialize new build: …",
       ""},
      {beast_http::verb::get, "/build?branch=main", 202, "<a href=\"/\">Accepted</a>.\n", "main"},
      // The first value counts, for the token check and for the build.
      {beast_http::verb::get, "/build?branch=main&branch=topic", 202, "", "main"},
      {beast_http::verb::post, "/build?branch=topic" + t, 202, "", "topic"},
      {beast_http::verb::get, "/build?branch=feature%2Fx" + t, 202, "", "feature/x"},
      // Present but empty: the remote's default branch.
      {beast_http::verb::get, "/build?branch=" + t, 202, "", ""},
  };
  // Counts the accepted requests so far; all rows share one service, so the log grows from row to
  // row.
  size_t expected_builds = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const SentReply answer = send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    const std::string ellipsis = "…";
    // The size test keeps a body that is only "…" from becoming an empty prefix, which would match
    // every answer.
    if (c.body.size() > ellipsis.size() && c.body.ends_with(ellipsis)) {
      EXPECT_EQ(answer.body.rfind(c.body.substr(0, c.body.size() - ellipsis.size()), 0), 0u)
          << answer.body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    // The reason given by git has to reach the caller, not just the general prefix.
    if (c.target.find("nosuch") != std::string::npos) {
      EXPECT_NE(answer.body.find("Remote branch nosuch not found"), std::string::npos);
    }
    if (c.status == 202) {
      EXPECT_EQ(answer.Header("location"), "/");
      ++expected_builds;
    }
    // Refused requests change nothing; accepted ones are in the log and
    // saved before the reply.
    const BuildList builds = client->service().log.Snapshot();
    // Stops the test on a wrong count, because back() below needs a log that is not empty.
    ASSERT_EQ(builds.size(), expected_builds);
    if (c.status == 202) {
      const Build& b = *builds.back();
      // IDs start at 0, so the first accepted request, with one build in the log, has ID 0.
      EXPECT_EQ(b.ID, static_cast<int64_t>(expected_builds - 1));
      EXPECT_EQ(b.Branch, c.branch);
      // For the empty branch the record keeps the empty name, but the commit is the tip of `main`.
      // Its slug is therefore "build--" and the hash, with nothing between the dashes.
      const std::string tip = repo->Tip(c.branch.empty() ? "main" : c.branch);
      EXPECT_EQ(b.Slug, "build-" + c.branch + "-" + tip);
    }
  }
}

TEST_F(TriggerTest, EmptyTokenLetsEveryBranchThrough) {
  // A copy, which stays valid when make() replaces the client it came from.
  Config config = client->service().config;
  config.Token = "";
  make(config);
  EXPECT_EQ(send(beast_http::verb::get, "/build?branch=topic").status, 202);
  // A token that is sent still has to equal the configured one, so "x" fails against the empty
  // token although leaving it out succeeds.
  EXPECT_EQ(send(beast_http::verb::get, "/build?branch=topic&token=x").status, 401);
}

TEST_F(TriggerTest, ShortOfDiskRefusesBeforeAnythingIsCloned) {
  // More than any disk holds: short even after the janitor's run.
  Config config = client->service().config;
  config.MinFreeDisk = std::numeric_limits<int64_t>::max();
  make(config);
  // Each request would pass the token check, `main` without a token and the others with it, so the
  // 507 can only come from the disk check. The log is empty, so build 0 does not exist and the
  // rebuild would otherwise fail for that reason.
  const std::pair<beast_http::verb, std::string> starts[] = {
      {beast_http::verb::get, "/build?branch=main"},
      {beast_http::verb::get, "/build?branch=topic&token=s3cret-token"},
      // Refused before the build to repeat is even looked up.
      {beast_http::verb::post, "/build/0/rebuild?token=s3cret-token"},
  };
  for (const auto& [method, target] : starts) {
    const SentReply answer = send(method, target);
    EXPECT_EQ(answer.status, 507) << target;
    EXPECT_EQ(answer.body, "not enough free disk space\n") << target;
  }
  EXPECT_TRUE(client->service().log.Snapshot().empty());
  // Looks for directories with the "build-" prefix that slugs have, since a clone could be left on
  // disk without an entry in the log.
  for (const auto& entry : fs::directory_iterator(config.DataDir)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("build-")) << entry.path();
  }
}

}  // namespace
}  // namespace kilnyard
