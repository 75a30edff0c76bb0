/*
 * Checks opening paths beneath a directory descriptor, and creating chains of directories, on a
 * real temporary tree. The fixture builds the tree and opens its root anew for each test, and its
 * tests run once with Beneath::Auto and once with Beneath::Walk, so both must give the same
 * contents and errno values. File reads are compared as text, in which a failed open shows as
 * "errno N".
 */
#include "util/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/tempdir.h"

namespace kilnyard {
namespace {

using testing::TempDir;

// A tree with links of every kind, beside a secret that lies outside it.
class OpenBeneathTest : public ::testing::TestWithParam<Beneath> {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = dir.path() + "/root";
    fs::create_directories(root + "/a/b");
    ASSERT_TRUE(WriteFile(dir.path() + "/secret", "SECRET", 0644));
    ASSERT_TRUE(WriteFile(root + "/a/b/file", "inside", 0644));
    fs::create_symlink("/", root + "/slash");
    fs::create_symlink(dir.path() + "/secret", root + "/absolute");
    fs::create_symlink("../secret", root + "/up");
    // From a/b, three steps up go to a, to root and to the directory above it, where secret lies.
    fs::create_symlink("../../../secret", root + "/a/b/upup");
    fs::create_symlink("b/file", root + "/a/down");
    // This goes through a second link: ../down is a/down, which points to b/file and so ends at
    // a/b/file.
    fs::create_symlink("../down", root + "/a/b/round");
    fs::create_symlink("a/b", root + "/dirlink");
    // Each of the two links points to the other, so following them has no end and must stop with
    // ELOOP.
    fs::create_symlink("loop2", root + "/loop1");
    fs::create_symlink("loop1", root + "/loop2");
    fs::create_symlink("nowhere", root + "/dangling");
    // O_PATH gives a descriptor that marks a place for later lookups and cannot itself be read.
    root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root_fd, 0);
  }
  void TearDown() override { ::close(root_fd); }

  // The content read through OpenBeneath, or "errno N".
  std::string read(const std::string& path, Links links = Links::Follow) {
    const int fd = OpenBeneath(root_fd, path, O_RDONLY, GetParam(), links);
    // errno is taken at once, since a later library call may overwrite it.
    if (fd < 0) return "errno " + std::to_string(errno);
    char buf[64];
    // One read is enough: "inside" is 6 bytes and buf holds 64.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
  }

  TempDir dir;
  std::string root;
  // Stays -1 if SetUp stops at an earlier assertion; the close in TearDown then fails without
  // effect.
  int root_fd = -1;
};

TEST_P(OpenBeneathTest, FollowsOnlyLinksThatStayInside) {
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const std::string enoent = "errno " + std::to_string(ENOENT);
  // A ".." after a link counts from the link's target: dirlink/.. is a, so dirlink/../b/file is
  // a/b/file. Cancelling the two names as text would leave b/file, which root does not have.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a/b/file", "inside"},
      {"a/./b//file", "inside"},
      {"a/b/../b/file", "inside"},
      {"a/down", "inside"},
      {"a/b/round", "inside"},
      {"dirlink/file", "inside"},
      {"dirlink/../b/file", "inside"},
      {"slash/etc/passwd", exdev},
      {"absolute", exdev},
      {"up", exdev},
      {"a/b/upup", exdev},
      {"../secret", exdev},
      {"a/../../secret", exdev},
      {"/etc/passwd", exdev},
      {"loop1", "errno " + std::to_string(ELOOP)},
      {"dangling", enoent},
      {"missing", enoent},
      {"a/b/file/x", "errno " + std::to_string(ENOTDIR)},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.path), c.want) << c.path;
}

// Refused, every link is ELOOP, wherever it is on the path.
TEST_P(OpenBeneathTest, RefusedLinksAreNotFollowed) {
  const std::string eloop = "errno " + std::to_string(ELOOP);
  // dangling gives ELOOP here and not ENOENT, since the link itself is refused and its missing
  // target does not matter.
  for (const std::string path : {"a/down", "dirlink/file", "a/b/round", "up", "dangling"}) {
    EXPECT_EQ(read(path, Links::Refuse), eloop) << path;
  }
  // Refusing links does not bar a ".." that stays inside.
  EXPECT_EQ(read("a/b/../b/file", Links::Refuse), "inside");
}

TEST_P(OpenBeneathTest, OpensDirectoriesAndTheRootItself) {
  // The empty path and "." both stand for the root itself.
  for (const std::string path : {"", ".", "a", "dirlink", "a/b/.."}) {
    const int fd = OpenBeneath(root_fd, path, O_RDONLY | O_DIRECTORY, GetParam());
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) ::close(fd);
  }
  // A directory reached through a link that leads out is refused like a file.
  EXPECT_LT(OpenBeneath(root_fd, "slash", O_RDONLY | O_DIRECTORY, GetParam()), 0);
  EXPECT_EQ(errno, EXDEV);
}

TEST(MakeDirs, CreatesWhatIsMissingWithItsModeAndRefusesFilesInTheWay) {
  TempDir dir;
  const std::string& base = dir.path();
  ASSERT_TRUE(WriteFile(base + "/file", "", 0644));
  // umask returns the old mask only when it is given a new one, so it is set to 0 and put back at
  // once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct Case {
    std::string path;
    bool made;
  } cases[] = {
      {base + "/a/b/c", true},     {base + "/a/b/c", true},  // there already
      {base + "/a//b/./d/", true}, {base + "/file", false}, {base + "/file/below", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status made = MakeDirs(c.path, 0750);
    EXPECT_EQ(made.ok(), c.made) << (made ? "" : made.error());
    if (!c.made) {
      EXPECT_NE(made.error().find(base + "/file"), std::string::npos);
    }
  }
  // /a/b/d comes from "/a//b/./d/": the doubled slash, the dot and the slash at the end must not
  // change where the directory is made.
  for (const char* made : {"/a", "/a/b", "/a/b/c", "/a/b/d"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base + made).c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    // The process mask still applies to the requested mode: a mask of 022 leaves 0750, while 077
    // leaves 0700.
    EXPECT_EQ(st.st_mode & 0777, 0750 & ~mask) << made;
  }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest,
                         ::testing::Values(Beneath::Auto, Beneath::Walk),
                         [](const auto& param_info) {
                           // These become part of the test names, so they must be unique and hold
                           // only letters, digits and underscores.
                           return param_info.param == Beneath::Auto ? "Auto" : "Walk";
                         });

}  // namespace
}  // namespace kilnyard
