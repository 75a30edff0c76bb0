/*
 * Checks the SHA256SUMS writer and the artifact digest list behind it on small trees built in a
 * temp directory. Each case lays out files, calls WriteChecksums or DigestArtifacts and reads back
 * the result. Where the format matters, the real sha256sum runs in the artifact directory, so the
 * host needs that program on its path.
 */
#include "runner/checksums.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

// The content of `path`, or "" when it cannot be read.
std::string readOrEmpty(const std::string& path) {
  // A failed read becomes an empty string, so the comparison with the expected text fails rather
  // than an error being dereferenced.
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

namespace fs = std::filesystem;
using testing::RunCommand;
using testing::TempDir;

TEST(Checksums, ListsRegularFilesSortedAndSha256sumAgrees) {
  TempDir dir;
  const std::string art = dir.path() + "/art";
  fs::create_directories(art + "/sub/deeper");
  ASSERT_TRUE(WriteFile(art + "/tool", "binary", 0755));
  ASSERT_TRUE(WriteFile(art + "/B-upper", "", 0644));
  ASSERT_TRUE(WriteFile(art + "/sub/deeper/data.txt", "abc", 0644));
  ASSERT_TRUE(WriteFile(art + "/sub/a b", "space", 0644));
  // Neither link may be listed: the expected names below hold four regular files, without "latest"
  // or "outside".
  fs::create_symlink("tool", art + "/latest");
  fs::create_symlink("/etc/passwd", art + "/outside");
  ASSERT_TRUE(WriteChecksums(art));

  const std::string sums = readOrEmpty(art + "/SHA256SUMS");
  // sha256 of "abc", a known value.
  EXPECT_NE(sums.find("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  "
                      "sub/deeper/data.txt\n"),
            std::string::npos)
      << sums;
  std::vector<std::string> names;
  size_t at = 0;
  while (at < sums.size()) {
    const size_t end = sums.find('\n', at);
    // A line is 64 hex digits, two spaces and the name, so the name starts 66 bytes in. Cutting at
    // the newline rather than at a space keeps "sub/a b" whole.
    names.push_back(sums.substr(at + 66, end - at - 66));
    at = end + 1;
  }
  // The order is by byte value, so the capital in "B-upper" sorts before the lower-case names.
  EXPECT_EQ(names, (std::vector<std::string>{"B-upper", "sub/a b", "sub/deeper/data.txt", "tool"}));
  // The file sha256sum itself checks, in the artifact directory.
  auto checked = RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS"}, art);
  EXPECT_EQ(checked.status, 0) << checked.output;

  // A second run does not list the first run's file.
  ASSERT_TRUE(WriteChecksums(art));
  EXPECT_EQ(readOrEmpty(art + "/SHA256SUMS"), sums);
}

// A raw newline in a name would split its line in two. sha256sum marks such a line with a leading
// backslash and writes the newline and the backslash as two-character escapes.
TEST(Checksums, OddNamesAreEscapedAsSha256sumDoes) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() + "/new\nline", "x", 0644));
  ASSERT_TRUE(WriteFile(dir.path() + "/back\\slash", "y", 0644));
  ASSERT_TRUE(WriteChecksums(dir.path()));
  auto checked = RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS"}, dir.path());
  EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(Checksums, NothingToListWritesNothing) {
  TempDir dir;
  fs::create_directories(dir.path() + "/empty/sub");
  ASSERT_TRUE(WriteChecksums(dir.path() + "/empty"));
  EXPECT_FALSE(Exists(dir.path() + "/empty/SHA256SUMS"));
  // A tree without files is a success that leaves no file; a directory that does not exist is an
  // error.
  EXPECT_FALSE(WriteChecksums(dir.path() + "/missing"));
}

// The signatures and provenance the server writes beside SHA256SUMS are not
// artifacts; a build's own file of the same name deeper down is.
TEST(Checksums, LeavesOutTheServersOwnFiles) {
  TempDir dir;
  const std::string art = dir.path() + "/art";
  fs::create_directories(art + "/sub");
  for (const char* name : {"SHA256SUMS.sig", "provenance.json", "provenance.json.sig"}) {
    ASSERT_TRUE(WriteFile(art + "/" + name, "x", 0644));
  }
  ASSERT_TRUE(WriteFile(art + "/sub/provenance.json", "abc", 0644));
  ASSERT_TRUE(WriteFile(art + "/tool", "abc", 0644));
  auto artifacts = DigestArtifacts(art);
  ASSERT_TRUE(artifacts) << artifacts.error();
  ASSERT_EQ(artifacts->size(), 2u);
  EXPECT_EQ((*artifacts)[0].path, "sub/provenance.json");
  EXPECT_EQ((*artifacts)[1].path, "tool");
  EXPECT_EQ((*artifacts)[1].sha256,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(WriteChecksums(art));
  EXPECT_EQ(
      readOrEmpty(art + "/SHA256SUMS"),
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  sub/provenance.json\n"
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  tool\n");
}

}  // namespace
}  // namespace kilnyard
