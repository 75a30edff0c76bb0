// A Git repository made by a test: a bare repository behind a file:// URL,
// filled from a working clone, with fixed authors and dates and one branch
// per kind of build outcome.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace kilnyard::testing {

// Author of every fixture commit, and its author date: 10:00 two hours east
// of UTC, so 08:00 UTC.
inline constexpr const char* k_fixture_author = "Fixture Author";
inline constexpr const char* k_fixture_date = "2024-05-06T10:00:00+02:00";
inline constexpr const char* k_fixture_date_utc = "2024-05-06T08:00:00Z";
// Message of the tip of main, exactly as stored.
inline constexpr const char* k_fixture_main_message = "main tip\n\nwith a body <b> & more\n";
// Name of the file every successful fixture target leaves in its artifacts.
inline constexpr const char* k_fixture_artifact = "fixture-linux-amd64";

struct FixtureRepo {
  std::string bare;  // path of the bare repository
  std::string work;  // path of the working clone it was filled from
  std::string url;   // file:// URL of the bare repository

  // Commit hash at the tip of `branch` in the bare repository.
  std::string Tip(const std::string& branch) const;
  // Commit `files` (path -> content) on `branch`, creating the branch from
  // main when it is new, and push it. Returns the new commit's hash.
  std::string Commit(const std::string& branch, const std::map<std::string, std::string>& files,
                     const std::string& message) const;
};

// Environment for fixture git commands: fixed author, committer and dates,
// and no system or user git configuration.
std::vector<std::string> FixtureGitEnv();

// Run git with `args` in `cwd` under FixtureGitEnv(); throws with git's
// output when it fails. Returns the output, trimmed.
std::string Git(const std::vector<std::string>& args, const std::string& cwd = ".");

// Make the fixture inside `dir` ("repo.git" and "work"). Branches, each with a
// Makefile whose target "kilnyard-artifacts" is tiny:
//   main        3 commits; prints "building main <b>&" and leaves
//               kilnyard-artifacts/fixture-linux-amd64 holding "main\n"
//   topic       like main, holding "topic\n"
//   feature/x   like main, holding "feature/x\n"
//   fail        prints "about to fail <&>" and exits 2
//   noartifacts prints "nothing to publish" and leaves no artifacts
//   slow        sleeps 0.3 s, then like main
//   ticker      prints "tick 1", "tick 2", ... one every 0.1 s, TICKS of them
//               (from the environment; 50 when unset), then like main
//   flood       after 0.5 s, prints k_flood_line 100000 times in 25 bursts
//               0.05 s apart (2.5 MB), then like main
FixtureRepo MakeFixtureRepo(const std::string& dir);

inline constexpr const char* k_flood_line = "flood line of 25 bytes..\n";

// A Makefile whose target prints `message` and leaves the artifact holding
// `content` (or no artifacts when `content` is empty).
std::string FixtureMakefile(const std::string& message, const std::string& content,
                            const std::string& before = "");

// A test suite sharing one fixture repository, made once for all its tests.
class FixtureRepoSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_dir = new TempDir();
    repo = new FixtureRepo(MakeFixtureRepo(fixture_dir->path()));
  }
  static void TearDownTestSuite() {
    delete repo;
    delete fixture_dir;
  }
  static inline TempDir* fixture_dir = nullptr;
  static inline FixtureRepo* repo = nullptr;
};

}  // namespace kilnyard::testing
