// Builds of a given commit through the real server: rebuilds after the
// branch moved on, commits that the branch does not reach, and checks that a
// build's artifacts are made again bit for bit.
#include <gtest/gtest.h>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using testing::BuildServer;
using testing::BuildServerOptions;
using testing::FixtureMakefile;
using testing::HttpReply;

// Commits fixture branches whose Makefiles leave known text, has a real server build them, and
// asks for the same commits again by rebuild, by hash or by reproduce. The build ids in the URLs
// follow the order of the accepted requests, so moving a trigger changes what the later checks
// refer to. WaitFinished stands between the rounds because the later requests refer to builds that
// must have ended.
const std::string k_token = testing::k_build_server_token;

BuildServerOptions from(const std::string& locator) {
  BuildServerOptions options;
  options.locator = locator;
  return options;
}

class PinnedE2ETest : public testing::FixtureRepoSuite {};

TEST_F(PinnedE2ETest, RebuildsAndNamedCommitsBuildTheOldCommit) {
  const std::string old =
      repo->Commit("moving", {{"Makefile", FixtureMakefile("old content", "old")}}, "old");
  BuildServer kiln(from(repo->url));
  ASSERT_EQ(kiln.Get("/build?branch=moving&token=" + k_token).status, 202);
  // Build 0 must be over before the branch moves, or it could pick up the new commit instead of
  // the old one.
  ASSERT_EQ(kiln.WaitFinished(1).size(), 1u);
  // From here the tip differs from the old commit, so a build that wrongly followed the branch
  // would show the new content and artifact.
  repo->Commit("moving", {{"Makefile", FixtureMakefile("new content", "new")}}, "new");

  EXPECT_EQ(kiln.Post("/build/0/rebuild", "token=wrong").status, 401);
  // The token is right here, so the 404 is about the id: only build 0 exists so far.
  EXPECT_EQ(kiln.Post("/build/7/rebuild", "token=" + k_token).status, 404);
  const HttpReply rebuilt = kiln.Post("/build/0/rebuild", "token=" + k_token);
  ASSERT_EQ(rebuilt.status, 202) << rebuilt.body;
  EXPECT_EQ(rebuilt.Header("location"), "/build/1");
  // Main is open to anyone at its head only.
  EXPECT_EQ(kiln.Get("/build?branch=main&commit=" + old).status, 401);
  // The old commit was made on moving, not on main. With the token the request gets past the 401
  // above and is refused for the commit itself.
  const HttpReply refused = kiln.Get("/build?branch=main&commit=" + old + "&token=" + k_token);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "commit not on branch\n");
  const HttpReply named = kiln.Get("/build?branch=moving&commit=" + old + "&token=" + k_token);
  ASSERT_EQ(named.status, 202) << named.body;
  EXPECT_EQ(named.Header("location"), "/build/2");

  const BuildList builds = kiln.WaitFinished(3);
  ASSERT_EQ(builds.size(), 3u) << "nothing for a refused commit";
  // The hash shows what was recorded, the output which Makefile ran, and the file which artifact
  // was kept; all three must be the old ones.
  for (const auto& b : builds) {
    SCOPED_TRACE(b->ID);
    EXPECT_EQ(b->StatusCode, 0) << b->Stdout;
    ASSERT_TRUE(b->Commit);
    EXPECT_EQ(b->Commit->Hash, old);
    EXPECT_NE(b->Stdout.find("old content"), std::string::npos) << b->Stdout;
    auto artifact = ReadFile(kiln.Data() + "/" + b->Slug + "/" + testing::k_fixture_artifact);
    ASSERT_TRUE(artifact.ok()) << artifact.error();
    EXPECT_EQ(*artifact, "old\n");
  }
  EXPECT_EQ(builds[1]->RebuildOf, 0);
  // Build 2 has the same commit as build 0 but was asked for by hash, so it names no origin.
  EXPECT_FALSE(builds[2]->RebuildOf);
  EXPECT_NE(kiln.Get("/build/1").body.find("rebuild of build 0"), std::string::npos);
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
}

TEST_F(PinnedE2ETest, ReproductionsCompareTheArtifacts) {
  repo->Commit("steady", {{"Makefile", FixtureMakefile("steady", "same")}}, "steady");
  // One artifact is constant and the other holds the time in nanoseconds, so two runs should
  // differ in out alone.
  repo->Commit("clock",
               {{"Makefile",
                 "kilnyard-artifacts:\n"
                 "\tmkdir -p kilnyard-artifacts\n"
                 "\techo fixed > kilnyard-artifacts/fixed\n"
                 "\tdate +%s%N > kilnyard-artifacts/out\n"}},
               "clock");
  BuildServer kiln(from(repo->url));
  ASSERT_EQ(kiln.Get("/build?branch=steady&token=" + k_token).status, 202);
  ASSERT_EQ(kiln.Get("/build?branch=clock&token=" + k_token).status, 202);
  // Both originals have to end first, as their artifacts are what the reproductions are compared
  // with.
  ASSERT_EQ(kiln.WaitFinished(2).size(), 2u);
  for (const int id : {0, 1}) {
    const HttpReply reply =
        kiln.Post("/build/" + std::to_string(id) + "/reproduce", "token=" + k_token);
    ASSERT_EQ(reply.status, 202) << reply.body;
  }
  const BuildList builds = kiln.WaitFinished(4);
  ASSERT_EQ(builds.size(), 4u);
  // Ids 0 and 1 are the originals, steady then clock; the loop asked for their reproductions in
  // the same order, which makes them 2 and 3.
  const Build& steady = *builds[2];
  const Build& clock = *builds[3];
  EXPECT_EQ(steady.ReproductionOf, 0);
  EXPECT_EQ(steady.Reproducible, true);
  EXPECT_EQ(steady.Differs, std::vector<std::string>{});
  EXPECT_EQ(clock.ReproductionOf, 1);
  EXPECT_EQ(clock.Reproducible, false);
  // The file named fixed came out the same, so it must not be listed.
  EXPECT_EQ(clock.Differs, std::vector<std::string>{"out"});
  EXPECT_NE(kiln.Get("/build/2").body.find("<td>reproducible</td>"), std::string::npos);
  EXPECT_NE(kiln.Get("/build/3").body.find("no, these differ: out</td>"), std::string::npos);
}

}  // namespace
}  // namespace kilnyard
