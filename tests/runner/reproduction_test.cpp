#include "runner/reproduction.h"

#include <gtest/gtest.h>

#include <map>

#include "runner/checksums.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using Files = std::map<std::string, std::string>;

// `files` (path -> content) written below `dir` with their checksum file;
// nothing at all for none, as a build without artifacts leaves it.
void publish(const std::string& dir, const Files& files) {
  ASSERT_TRUE(MakeDirs(dir, 0755));
  for (const auto& [path, content] : files) {
    const std::string full = dir + "/" + path;
    ASSERT_TRUE(MakeDirs(full.substr(0, full.rfind('/')), 0755));
    ASSERT_TRUE(WriteFile(full, content, 0644));
  }
  ASSERT_TRUE(WriteChecksums(dir));
}

TEST(ChecksumDifferences, NamesWhatDiffersOrIsOnOneSideOnly) {
  const struct Case {
    std::string name;
    Files original, reproduction;
    std::vector<std::string> differs;
  } cases[] = {
      {"same", {{"a", "1"}, {"sub/b", "2"}}, {{"a", "1"}, {"sub/b", "2"}}, {}},
      {"nothing on either side", {}, {}, {}},
      {"one file differs", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, {"b"}},
      {"one side only, each way",
       {{"a", "1"}, {"gone", "x"}},
       {{"a", "1"}, {"new", "y"}},
       {"gone", "new"}},
      {"the original published nothing", {}, {{"a", "1"}, {"b", "2"}}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    publish(dir.path() + "/one", c.original);
    publish(dir.path() + "/two", c.reproduction);
    auto differs = ChecksumDifferences(dir.path() + "/one", dir.path() + "/two");
    ASSERT_TRUE(differs.ok()) << differs.error();
    EXPECT_EQ(*differs, c.differs);
  }
}

}  // namespace
}  // namespace kilnyard
