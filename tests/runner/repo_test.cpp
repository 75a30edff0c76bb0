#include "runner/repo.h"

#include <gtest/gtest.h>

#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using testing::FixtureRepo;
using testing::Git;
using testing::TempDir;

class CloneTest : public testing::FixtureRepoSuite {
 protected:
  TempDir dir;
};

TEST_F(CloneTest, DescribesTheTipOfTheBranch) {
  const std::string target = dir.path() + "/a/checkout";
  auto commit = Clone(repo->url, "main", target);
  ASSERT_TRUE(commit.ok()) << commit.error();
  EXPECT_EQ(commit->Hash, repo->Tip("main"));
  EXPECT_EQ(commit->Hash.size(), 40u);
  EXPECT_EQ(commit->Author, testing::k_fixture_author);
  // 10:00 at +02:00 is 08:00 UTC.
  EXPECT_EQ(FormatRFC3339(commit->Time), testing::k_fixture_date_utc);
  EXPECT_EQ(commit->Message, testing::k_fixture_main_message);
  EXPECT_FALSE(commit->Tags);
  EXPECT_EQ(Git({"-C", target, "rev-list", "--count", "HEAD"}), "2");
  EXPECT_TRUE(Exists(target + "/Makefile"));
}

TEST_F(CloneTest, BranchSelection) {
  struct Case {
    std::string branch;
    std::string tip_of;
  } cases[] = {{"", "main"}, {"topic", "topic"}, {"feature/x", "feature/x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    const std::string target = dir.path() + "/" + std::to_string(&c - cases);
    auto commit = Clone(repo->url, c.branch, target);
    ASSERT_TRUE(commit.ok()) << commit.error();
    EXPECT_EQ(commit->Hash, repo->Tip(c.tip_of));
  }
}

TEST_F(CloneTest, ErrorIsGitsOwnMessageTrimmed) {
  auto commit = Clone(repo->url, "nosuch", dir.path() + "/c");
  ASSERT_FALSE(commit.ok());
  EXPECT_NE(commit.error().find("nosuch"), std::string::npos) << commit.error();
  EXPECT_NE(commit.error().find("not found"), std::string::npos) << commit.error();
  EXPECT_NE(commit.error().back(), '\n');
  EXPECT_NE(commit.error().front(), ' ');
}

// "--branch=" and "--" keep a request from smuggling options into git.
TEST_F(CloneTest, OptionLikeValuesStayValues) {
  const std::string marker = dir.path() + "/pwned";
  auto commit = Clone(repo->url, "--upload-pack=touch " + marker, dir.path() + "/c");
  EXPECT_FALSE(commit.ok());
  commit = Clone("--upload-pack=touch " + marker, "main", dir.path() + "/d");
  EXPECT_FALSE(commit.ok());
  EXPECT_FALSE(Exists(marker));
}

TEST_F(CloneTest, RemoteHeadIsTheTipOfExactlyThatBranch) {
  for (const char* branch : {"main", "feature/x"}) {
    auto head = RemoteHead(repo->url, branch);
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(*head, repo->Tip(branch));
  }
  // "x" is the end of "feature/x" but no branch of its own.
  for (const char* branch : {"x", "nosuch", "--upload-pack=touch pwned"}) {
    auto head = RemoteHead(repo->url, branch);
    EXPECT_FALSE(head) << branch;
  }
}

TEST(RedactTest, Locators) {
  struct Case {
    std::string locator;
    std::string redacted;
  } cases[] = {
      {"https://user:secret@example.com/r.git", "https://user:xxxxx@example.com/r.git"},
      {"https://user:p%40ss@example.com:8443/r.git", "https://user:xxxxx@example.com:8443/r.git"},
      {"https://user:secret@example.com", "https://user:xxxxx@example.com"},
      // A user name alone is how forges hand out tokens.
      {"https://token@example.com/r.git", "https://xxxxx@example.com/r.git"},
      {"https://example.com/a:b@c", "https://example.com/a:b@c"},
      {"git@example.com:owner/r.git", "git@example.com:owner/r.git"},
      {"ssh://git@example.com/owner/r.git", "ssh://git@example.com/owner/r.git"},
      {"file:///srv/r.git", "file:///srv/r.git"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLocator(c.locator), c.redacted) << c.locator;

  const std::string locator = "https://u:p%40ss@example.com/r.git";
  EXPECT_EQ(RedactSecrets("fatal: 'https://u:p%40ss@example.com' p@ss", locator),
            "fatal: 'https://u:xxxxx@example.com' xxxxx");
  EXPECT_EQ(RedactSecrets("no secret here", "https://example.com/r.git"), "no secret here");
}

TEST(RedactTest, CloneErrorsNeverShowThePassword) {
  TempDir dir;
  const std::string locator =
      "https://user:hunter2secret@127.0.0.1:" + std::to_string(testing::FreePort()) + "/repo.git";
  auto commit = Clone(locator, "main", dir.path() + "/c");
  ASSERT_FALSE(commit.ok());
  EXPECT_FALSE(commit.error().empty());
  EXPECT_EQ(commit.error().find("hunter2secret"), std::string::npos) << commit.error();
}

// A chain of repositories, each holding the next as its submodule "sub":
// levels 1 to 10 below the clone are checked out, level 11 is not.
TEST(CloneSubmodulesTest, NestingStopsAtTenLevels) {
  TempDir dir;
  const int k_chain = 12;
  std::string below_url;
  std::string below_hash;
  for (int i = k_chain; i >= 0; --i) {
    const std::string work = dir.path() + "/w" + std::to_string(i);
    Git({"init", "-q", "-b", "main", work});
    ASSERT_TRUE(WriteFile(work + "/level", std::to_string(i) + "\n", 0644).ok());
    if (!below_url.empty()) {
      // The gitlink and .gitmodules written directly: no clone per level.
      ASSERT_TRUE(WriteFile(work + "/.gitmodules",
                            "[submodule \"sub\"]\n\tpath = sub\n\turl = " + below_url + "\n", 0644)
                      .ok());
      Git({"-C", work, "update-index", "--add", "--cacheinfo", "160000," + below_hash + ",sub"});
      Git({"-C", work, "add", ".gitmodules"});
    }
    Git({"-C", work, "add", "level"});
    Git({"-C", work, "commit", "-q", "-m", "level " + std::to_string(i)});
    below_url = "file://" + work;
    below_hash = Git({"-C", work, "rev-parse", "HEAD"});
  }
  const std::string target = dir.path() + "/clone";
  auto commit = Clone(below_url, "main", target);
  ASSERT_TRUE(commit.ok()) << commit.error();
  std::string path = target;
  for (int level = 1; level <= 10; ++level) {
    path += "/sub";
    EXPECT_TRUE(Exists(path + "/level")) << "level " << level;
  }
  path += "/sub";
  EXPECT_FALSE(Exists(path + "/level")) << "level 11 was checked out";
}

}  // namespace
}  // namespace kilnyard
