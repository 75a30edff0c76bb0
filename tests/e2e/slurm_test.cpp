// Builds through Slurm end to end: the real server with Runner "slurm" and a
// one-node cluster started by the test on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/slurm_cluster.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::SlurmCluster;
using testing::TempDir;

constexpr const char* k_token = testing::k_build_server_token;

class SlurmE2ETest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    if (std::string why = SlurmCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    cluster = std::make_unique<SlurmCluster>();
    ASSERT_EQ(cluster->Failure(), "");
  }

  BuildServerOptions slurmServer(const std::vector<std::string>& slurm_args = {}) const {
    BuildServerOptions options;
    options.locator = repo->url;
    options.env = cluster->Env();
    options.settings = {{"Runner", "slurm"}, {"SlurmArgs", slurm_args}};
    return options;
  }

  // Whether the build of branch "waits" runs on the node within 30 s, as
  // the one job named `name`. A job stopped while slurmd still launches it
  // may stay "completing" for longer than the tests wait, whoever stops it.
  bool waitForJob(const BuildServer& kiln, const std::string& name) const {
    const std::string running = kiln.Data() + "/cache/running";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(running)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return cluster->Jobs(name).size() == 1;
  }

  // Branch "waits": its build creates "running" in the cache (the one
  // directory of the host that the sandbox shows), then waits (a minute at
  // most) until `flag` exists there.
  static void commitWaitingBranch(const std::string& flag) {
    const std::string wait =
        "@touch \"$$KILNYARD_CACHE/running\"; i=0; while [ ! -e \"$$KILNYARD_CACHE/" + flag +
        "\" ] && [ $$i -lt 600 ]; do sleep 0.1; i=$$((i+1)); done";
    repo->Commit("waits", {{"Makefile", testing::FixtureMakefile("waiting", "waits", wait)}},
                 "waits\n");
  }

  std::unique_ptr<SlurmCluster> cluster;
};

TEST_F(SlurmE2ETest, MakesStatusIsTheBuildsStatus) {
  BuildServer kiln(slurmServer());
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202);
  ASSERT_EQ(kiln.Get("/build?branch=fail&token=" + std::string(k_token)).status, 202);
  auto builds = kiln.WaitFinished(2);
  ASSERT_EQ(builds.size(), 2u);
  for (const auto& build : builds) {
    if (build->Branch == "main") {
      EXPECT_EQ(build->StatusCode, 0) << build->Stdout;
      EXPECT_NE(build->Stdout.find("building main <b>&\n"), std::string::npos) << build->Stdout;
      auto artifact = ReadFile(kiln.Data() + "/" + build->Slug + "/" + testing::k_fixture_artifact);
      ASSERT_TRUE(artifact.ok()) << artifact.error();
      EXPECT_EQ(*artifact, "main\n");
    } else {
      EXPECT_EQ(build->StatusCode, 2) << build->Stdout;
      EXPECT_NE(build->Stdout.find("about to fail <&>"), std::string::npos) << build->Stdout;
      // No artifacts: the directory holds the build's provenance alone.
      std::vector<std::string> names;
      std::error_code ec;
      for (const auto& entry :
           std::filesystem::directory_iterator(kiln.Data() + "/" + build->Slug, ec)) {
        names.push_back(entry.path().filename());
      }
      EXPECT_EQ(names, std::vector<std::string>{"provenance.json"});
    }
  }
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
}

TEST_F(SlurmE2ETest, TheJobIsInTheQueueUnderItsNameWhileItRuns) {
  commitWaitingBranch("go");
  BuildServer kiln(slurmServer());
  const std::string flag = kiln.Data() + "/cache/go";
  ASSERT_EQ(kiln.Get("/build?branch=waits&token=" + std::string(k_token)).status, 202);
  EXPECT_TRUE(waitForJob(kiln, "kilnyard-0")) << cluster->Client({"squeue"}).output;
  ASSERT_TRUE(WriteFile(flag, "", 0644));
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, 0) << builds[0]->Stdout;
  EXPECT_TRUE(cluster->WaitNoJobs("kilnyard-0"));
}

TEST_F(SlurmE2ETest, CancelTimeoutAndShutdownRemoveTheJob) {
  commitWaitingBranch("never");
  const std::string trigger = "/build?branch=waits&token=" + std::string(k_token);
  enum class Stop { Cancel, Timeout, Shutdown };
  for (Stop how : {Stop::Cancel, Stop::Timeout, Stop::Shutdown}) {
    SCOPED_TRACE(static_cast<int>(how));
    BuildServerOptions options = slurmServer();
    if (how == Stop::Timeout) options.settings["BuildTimeout"] = "2s";
    BuildServer kiln(options);
    ASSERT_EQ(kiln.Get(trigger).status, 202);
    ASSERT_TRUE(waitForJob(kiln, "kilnyard-0")) << kiln.server->Stderr();
    if (how == Stop::Cancel) {
      EXPECT_EQ(
          testing::HttpRequest(kiln.port, "POST", "/build/0/cancel?token=" + std::string(k_token))
              .status,
          202);
    } else if (how == Stop::Shutdown) {
      ASSERT_EQ(kill(kiln.server->pid(), SIGTERM), 0);
      EXPECT_EQ(kiln.server->WaitExit(30s), 0) << kiln.server->Stderr();
    }
    auto builds = kiln.WaitFinished(1);
    ASSERT_EQ(builds.size(), 1u);
    EXPECT_EQ(builds[0]->StatusCode, -1) << builds[0]->Stdout;
    // slurmstepd's "CANCELLED" line does not always reach srun before the
    // task's end does; then srun reports the task as terminated.
    const std::string& out = builds[0]->Stdout;
    EXPECT_TRUE(out.find("kilnyard: the Slurm job was cancelled") != std::string::npos ||
                out.find(": task 0: Terminated") != std::string::npos)
        << out;
    EXPECT_TRUE(cluster->WaitNoJobs("kilnyard-0")) << cluster->Client({"squeue"}).output;
  }
}

TEST_F(SlurmE2ETest, BadSlurmArgsFailTheBuildWithSrunsMessage) {
  BuildServer kiln(slurmServer({"--no-such-srun-option"}));
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202);
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, -1);
  EXPECT_NE(builds[0]->Stdout.find("--no-such-srun-option"), std::string::npos)
      << builds[0]->Stdout;
  EXPECT_NE(builds[0]->Stdout.find("kilnyard: srun failed"), std::string::npos)
      << builds[0]->Stdout;
  // The server goes on: it serves, and takes the next build.
  EXPECT_EQ(kiln.Get("/").status, 200);
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202);
  EXPECT_EQ(kiln.WaitFinished(2).size(), 2u);
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
}

TEST(SlurmStartup, SlurmWithoutSrunOnPathIsFatal) {
  TempDir dir, empty_bin;
  ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                        R"({"Addr": "127.0.0.1:0", "Runner": "slurm"})", 0600));
  testing::ServerProcess server(dir.path(), {"start"}, {"PATH=" + empty_bin.path()});
  EXPECT_EQ(server.WaitExit(), 1);
  EXPECT_NE(server.Stderr().find("fatal configuration failed: Runner is \"slurm\" but srun is "
                                 "not on PATH"),
            std::string::npos)
      << server.Stderr();
}

}  // namespace
}  // namespace kilnyard
