// Builds end to end through the real server: trigger, clone, make, artifacts,
// database, with a fixture repository behind a file:// URL.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::FixtureRepo;
using testing::HttpReply;
using testing::TempDir;

constexpr const char* k_token = testing::k_build_server_token;

BuildServerOptions from(const std::string& locator) {
  BuildServerOptions options;
  options.locator = locator;
  return options;
}

class BuildE2ETest : public testing::FixtureRepoSuite {
 protected:
};

TEST_F(BuildE2ETest, BuildsMainFromEndToEnd) {
  BuildServer kiln(from(repo->url));
  HttpReply reply = kiln.Get("/build?branch=main");
  ASSERT_EQ(reply.status, 202) << reply.body;
  EXPECT_EQ(reply.Header("location"), "/");
  EXPECT_NE(reply.body.find("href=\"/\""), std::string::npos);

  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  const Build& b = *builds[0];
  const std::string hash = repo->Tip("main");
  EXPECT_EQ(b.ID, 0);
  EXPECT_EQ(b.StatusCode, 0);
  EXPECT_EQ(b.Slug, "build-main-" + hash);
  EXPECT_EQ(b.ArtifactPath, "data/build-main-" + hash);
  EXPECT_NE(b.Stdout.find("building main <b>&\n"), std::string::npos);
  auto artifact = ReadFile(kiln.Data() + "/build-main-" + hash + "/" + testing::k_fixture_artifact);
  ASSERT_TRUE(artifact.ok()) << artifact.error();
  EXPECT_EQ(*artifact, "main\n");
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
  // make's output is copied live to the server's standard output.
  EXPECT_NE(kiln.server->Stdout().find("building main <b>&"), std::string::npos);
}

TEST_F(BuildE2ETest, ConcurrentTriggersGetUniqueIds) {
  // No limit on running builds: none waits, so no main trigger joins one.
  BuildServerOptions options = from(repo->url);
  options.settings = {{"MaxBuilds", 0}};
  BuildServer kiln(options);
  const std::string targets[] = {
      "/build?branch=main", "/build?branch=slow&token=" + std::string(k_token),
      "/build?branch=main", "/build?branch=slow&token=" + std::string(k_token),
      "/build?branch=main", "/build?branch=slow&token=" + std::string(k_token),
  };
  const size_t n = std::size(targets);
  std::vector<int> statuses(n);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < n; ++i) {
    clients.emplace_back([&, i] { statuses[i] = kiln.Get(targets[i]).status; });
  }
  for (auto& c : clients) c.join();
  for (int status : statuses) EXPECT_EQ(status, 202);

  auto builds = kiln.WaitFinished(n);
  ASSERT_EQ(builds.size(), n);
  size_t slow = 0;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(builds[i]->ID, static_cast<int64_t>(i));
    EXPECT_EQ(builds[i]->StatusCode, 0) << builds[i]->Stdout;
    if (builds[i]->Branch == "slow") ++slow;
  }
  EXPECT_EQ(slow, n / 2);
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
}

TEST_F(BuildE2ETest, MakeMissingFromPath) {
  // A search path that holds git (wherever this host has it) and nothing else.
  std::string git = testing::RunCommand({"sh", "-c", "command -v git"}).output;
  while (!git.empty() && git.back() == '\n') git.pop_back();
  ASSERT_FALSE(git.empty());
  TempDir bin;
  fs::create_symlink(git, bin.path() + "/git");
  BuildServerOptions options = from(repo->url);
  options.env = {"PATH=" + bin.path()};
  // Without the sandbox, whose own program would be missing too.
  options.settings = {{"Sandbox", "none"}};
  BuildServer kiln(options);
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202);
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, -1);
  EXPECT_EQ(builds[0]->GetStatusCode(), 1);
  EXPECT_EQ(builds[0]->Stdout, "\n");
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
  EXPECT_TRUE(kiln.server->WaitForLog("build failed start make: no such file or directory", 5s))
      << kiln.server->Stderr();
}

TEST_F(BuildE2ETest, CleanupOffKeepsTheCheckout) {
  BuildServerOptions options = from(repo->url);
  options.cleanup = false;
  BuildServer kiln(options);
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202);
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  ASSERT_TRUE(kiln.server->WaitForLog("preserving source at " + builds[0]->BuildPath, 5s));
  auto work = kiln.WorkDirs();
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(testing::Git({"-C", work[0] + "/fixture", "rev-list", "--count", "HEAD"}), "2");
}

TEST_F(BuildE2ETest, SecretsStayOutOfLogsAndReplies) {
  const std::string password = "hunter2secret";
  const std::string locator = "https://builder:" + password +
                              "@127.0.0.1:" + std::to_string(testing::FreePort()) + "/repo.git";
  BuildServer kiln(from(locator));
  const std::vector<std::string> targets = {"/build?branch=main",
                                            "/build?branch=topic&token=" + std::string(k_token)};
  for (const auto& target : targets) {
    HttpReply reply = kiln.Get(target);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body.rfind("failed to initialize new build: ", 0), 0u) << reply.body;
    EXPECT_EQ(reply.body.find(password), std::string::npos) << reply.body;
  }
  const std::string log = kiln.server->Stderr();
  EXPECT_NE(log.find("cloning repo https://builder:xxxxx@127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find(k_token), std::string::npos) << log;
}

}  // namespace
}  // namespace kilnyard
