// Self-hosting: a running kilnyard builds this very repository with
// "make kilnyard-artifacts" and publishes its static executable.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::Git;
using testing::TempDir;

// Whether the ELF executable at `path` names no program interpreter, i.e. is
// statically linked.
bool isStaticElf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  if (std::string_view(reinterpret_cast<char*>(header.e_ident), 4) != ELFMAG) return false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof program));
    if (!in.read(reinterpret_cast<char*>(&program), sizeof program)) return false;
    if (program.p_type == PT_INTERP) return false;
  }
  return true;
}

TEST(SelfHostTest, BuildsItsOwnStaticExecutable) {
  const std::string source = testing::SourceDir();
  if (testing::RunCommand({"git", "-C", source, "rev-parse", "--verify", "-q", "HEAD"}).status !=
      0) {
    GTEST_SKIP() << source << " is not a git checkout";
  }
  // The committed HEAD of this checkout, whatever branch (or none) it is on,
  // becomes main of a bare repository behind a file:// URL.
  TempDir repos;
  const std::string bare = repos.path() + "/kilnyard.git";
  Git({"init", "-q", "--bare", "-b", "main", bare});
  Git({"-C", bare, "fetch", "-q", "--depth=2", "file://" + source, "+HEAD:refs/heads/main"});
  const std::string hash = Git({"-C", bare, "rev-parse", "refs/heads/main"});

  testing::BuildServerOptions options;
  options.locator = "file://" + bare;
  options.repo_name = "kilnyard";
  testing::BuildServer kiln(options);
  ASSERT_EQ(kiln.Get("/build?branch=main").status, 202) << kiln.server->Stderr();

  // One full static compile of the project.
  auto builds = kiln.WaitFinished(1, 45min);
  ASSERT_EQ(builds.size(), 1u);
  const Build& b = *builds[0];
  ASSERT_EQ(b.StatusCode, 0) << b.Stdout.substr(b.Stdout.size() > 4000 ? b.Stdout.size() - 4000
                                                                       : 0);
  EXPECT_EQ(b.Slug, "build-main-" + hash);

  const std::string executable = kiln.Data() + "/build-main-" + hash + "/kilnyard-linux-amd64";
  struct stat st {};
  ASSERT_EQ(::stat(executable.c_str(), &st), 0) << executable;
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(isStaticElf(executable));
  testing::CommandResult help = testing::RunCommand({executable, "--help"});
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_NE(help.output.find("start"), std::string::npos) << help.output;
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
}

}  // namespace
}  // namespace kilnyard
