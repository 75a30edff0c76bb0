// Artifact retention through the real binary: the janitor after each build,
// pins, an expired build's page and install script, the dry run, and the
// refusal of triggers when DataDir's file system is short of space.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/db_codec.h"
#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/server.h"
#include "util/fs.h"

namespace kilnyard::testing {
namespace {

namespace fs = std::filesystem;

class JanitorE2E : public FixtureRepoSuite {
 protected:
  // Trigger a build of main and wait until the first `count` builds ended.
  BuildList buildMain(BuildServer& server, size_t count) {
    EXPECT_EQ(server.Get("/build?branch=main").status, 202);
    return server.WaitFinished(count);
  }
  std::string token() const { return std::string("?token=") + k_build_server_token; }
  static BuildServerOptions options(nlohmann::json settings) {
    BuildServerOptions options;
    options.locator = repo->url;
    options.settings = std::move(settings);
    return options;
  }
};

TEST_F(JanitorE2E, OldArtifactsGoAfterABuildUnlessPinned) {
  BuildServer server(options({{"KeepArtifacts", 2}}));
  buildMain(server, 1);
  repo->Commit("main", {{"one.txt", "1"}}, "one");
  BuildList builds = buildMain(server, 2);
  ASSERT_EQ(builds.size(), 2u);
  const std::string dir0 = server.Data() + "/" + builds[0]->Slug;
  const std::string dir1 = server.Data() + "/" + builds[1]->Slug;
  ASSERT_TRUE(Exists(dir0));

  // A dry run with a tighter limit lists build 0 and changes nothing.
  const std::string dry_config = server.dir.path() + "/dry.json";
  ASSERT_TRUE(WriteFile(
      dry_config, nlohmann::json{{"DataDir", server.Data()}, {"KeepArtifacts", 1}}.dump(), 0600));
  const std::string db_before = ReadFile(server.Data() + "/db.json").value();
  const CommandResult dry = RunCommand(
      {KilnyardBinary(), "janitor", "--dry-run", "--config", dry_config}, server.dir.path());
  EXPECT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("would expire build 0 (main, "), std::string::npos) << dry.output;
  EXPECT_NE(dry.output.find("would remove " + dir0 + "\n"), std::string::npos) << dry.output;
  EXPECT_EQ(dry.output.find("build 1"), std::string::npos) << dry.output;
  EXPECT_TRUE(Exists(dir0));
  EXPECT_EQ(ReadFile(server.Data() + "/db.json").value(), db_before);

  // Build 0 pinned: once outside the limit, the janitor takes build 1
  // instead.
  EXPECT_EQ(server.Post("/build/0/keep" + token()).status, 200);
  repo->Commit("main", {{"two.txt", "2"}}, "two");
  buildMain(server, 3);
  repo->Commit("main", {{"three.txt", "3"}}, "three");
  buildMain(server, 4);
  bool expired = false;
  for (int i = 0; i < 500 && !expired; ++i) {
    std::this_thread::sleep_for(20ms);
    expired = server.Get("/build/1").body.find("artifacts expired") != std::string::npos;
  }
  ASSERT_TRUE(expired) << server.server->Stderr();
  EXPECT_FALSE(Exists(dir1));
  EXPECT_TRUE(Exists(dir0));
  EXPECT_EQ(server.Get("/build/0").body.find("artifacts expired"), std::string::npos);
  EXPECT_EQ(server.Get("/artifacts/" + builds[1]->Slug + "/").status, 404);

  // Its install script refuses, with a message and status 1.
  const HttpReply script = server.Get("/install.sh?id=1");
  ASSERT_EQ(script.status, 200);
  ASSERT_TRUE(WriteFile(server.dir.path() + "/install.sh", script.body, 0644));
  const CommandResult ran = RunCommand({"sh", "install.sh"}, server.dir.path());
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.output.find("build 1: its artifacts expired"), std::string::npos) << ran.output;
}

TEST_F(JanitorE2E, ShortOfDiskTheTriggerIsRefused) {
  TempDir mount_dir;
  const std::string data = mount_dir.path() + "/data";
  fs::create_directory(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  {
    BuildServer server(options({{"DataDir", data}, {"MinFreeDisk", 8 << 20}}));
    // 10 of the 16 MiB taken by something the janitor may not remove.
    ASSERT_TRUE(WriteFile(data + "/ballast", std::string(10 << 20, 'x'), 0644));
    const HttpReply refused = server.Get("/build?branch=main");
    EXPECT_EQ(refused.status, 507);
    EXPECT_EQ(refused.body, "not enough free disk space\n");
    EXPECT_EQ(ReadFile(data + "/db.json").value(), "[]\n");
    for (const auto& entry : fs::directory_iterator(data)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("build-")) << entry.path();
    }
    // Room again: builds are taken.
    fs::remove(data + "/ballast");
    EXPECT_EQ(server.Get("/build?branch=main").status, 202);
    // Ended before the file system goes.
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
      std::this_thread::sleep_for(20ms);
      auto text = ReadFile(data + "/db.json");
      auto records = text ? DecodeBuilds(*text) : Result<BuildList>(Error{"unread"});
      ended = records && !records->empty() && records->front()->StoppedAt;
    }
    EXPECT_TRUE(ended) << server.server->Stderr();
  }
  ::umount2(data.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace kilnyard::testing
