#include "runner/provenance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using testing::TempDir;

std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

Build failedBuild(const std::string& dir) {
  Build build;
  build.ID = 7;
  build.Branch = "fail";
  build.ArtifactPath = dir;
  build.Commit = Commit{"0123456789abcdef0123456789abcdef01234567", {}, "m", "a", {}};
  build.StartedAt = Now();
  return build;
}

// The provenance names the repository but never its credentials.
TEST(Provenance, StatesTheLocatorWithoutItsSecret) {
  Config config = DefaultConfig();
  config.RepoLocator = "https://builder:s3cret-pass@git.example.com/team/app.git";
  auto signing = LoadBuildSigning(config, "v1");
  ASSERT_TRUE(signing) << signing.error();
  const std::string text =
      ProvenanceJson(config, *signing, failedBuild("unused"), {{"bin/app", "ab"}}, Now());
  EXPECT_EQ(text.find("s3cret-pass"), std::string::npos) << text;
  const auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc["predicate"]["buildDefinition"]["externalParameters"]["repository"],
            "https://builder:xxxxx@git.example.com/team/app.git");
  EXPECT_EQ(doc["subject"][0]["name"], "bin/app");
}

// A failed build of a commit whose directory already holds an earlier
// successful build's artifacts leaves that build's provenance alone.
TEST(Provenance, FailedBuildKeepsOffAnotherBuildsArtifacts) {
  TempDir dir;
  const std::string art = dir.path() + "/build-fail-x";
  Config config = DefaultConfig();
  auto signing = LoadBuildSigning(config, "v1");
  ASSERT_TRUE(signing) << signing.error();

  // No directory yet: made, holding only the provenance.
  ASSERT_TRUE(WriteBuildAttestations(config, *signing, failedBuild(art), false));
  EXPECT_NE(readOrEmpty(art + "/provenance.json").find("\"subject\": []"), std::string::npos);

  ASSERT_TRUE(WriteFile(art + "/SHA256SUMS", "sums\n", 0644));
  ASSERT_TRUE(WriteFile(art + "/provenance.json", "earlier\n", 0644));
  EXPECT_FALSE(WriteBuildAttestations(config, *signing, failedBuild(art), false));
  EXPECT_EQ(readOrEmpty(art + "/provenance.json"), "earlier\n");
}

}  // namespace
}  // namespace kilnyard
