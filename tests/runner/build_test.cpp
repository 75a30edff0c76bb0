/*
 * Takes builds of a fixture git repository through their whole life and checks what each step
 * leaves behind. NewBuild clones a branch into a fresh work directory and returns a record, the
 * log's Append gives that record its ID, and Run executes make, moves the artifacts out and stores
 * the outcome. Most tests go through buildBranch, which chains the three steps; a test that needs
 * another runner, or that disturbs the state in between, chains them itself. The record must be in
 * the log before it is run, because the result is looked up by ID.
 */
#include "runner/build.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "store/build_log.h"
#include "store/config.h"
#include "support/fixture_repo.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using testing::FixtureRepo;
using testing::Git;
using testing::TempDir;

// Work directories are "build-" and six random characters; slugs are longer.
const std::regex k_work_dir_name("build-[A-Za-z0-9]{6}");

class BuildTest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.RepoLocator = repo->url;
    config.RepoName = "fixture";
    config.DataDir = data;
    config.Cleanup = true;
    fs::create_directory(data);
    // Loading also leaves a db.json in the empty directory; RefusedNamesCreateNothing counts on it
    // being the one entry there. A failed assertion here keeps the test body from running.
    ASSERT_TRUE(log.Load().ok());
  }

  // Append `build` to the log and save, as the trigger does.
  std::shared_ptr<const Build> append(Build build) {
    auto added = log.Append(std::move(build));
    EXPECT_TRUE(added.ok()) << added.error();
    return added.ok() ? *added : nullptr;
  }

  // Run `build` with `runner`; returns the record as the log holds it after.
  std::shared_ptr<const Build> run(const std::shared_ptr<const Build>& build, Status* ran,
                                   Runner& runner) {
    // Nothing raises this signal, so the run ends only when the runner returns.
    const StopSignal stop;
    LiveOutput output(config.MaxOutput);
    // The qualification is needed: inside a fixture, plain Run would find the member function of
    // gtest's Test class and hide the one in the namespace.
    Status result = kilnyard::Run(BuildContext{config, log, runner}, build, stop, output);
    if (ran) *ran = result;
    // The record passed in is const and the outcome is read back from the log, so tests must go on
    // with the returned pointer, not with their argument.
    return log.Get(build->ID);
  }

  // Prepare, append and run a build of `branch`; `ran` gets Run's result.
  std::shared_ptr<const Build> buildBranch(const std::string& branch, Status* ran = nullptr) {
    auto made = NewBuild(config, branch);
    if (!made) {
      ADD_FAILURE() << branch << ": " << made.error();
      return nullptr;
    }
    auto build = append(std::move(*made));
    if (!build) return nullptr;
    return run(build, ran, local);
  }

  // Full paths of the work directories directly under data. The whole name must match, so artifact
  // directories are not counted: build-feature, the parent of the feature/x artifacts, has seven
  // letters after the hyphen, not six. A fixture branch whose first path element had exactly six
  // letters or digits would be miscounted.
  std::vector<std::string> workDirs() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data)) {
      std::string name = entry.path().filename();
      if (std::regex_match(name, k_work_dir_name)) out.push_back(data + "/" + name);
    }
    return out;
  }

  // Names only, not recursive and in no defined order, so comparing with a list is sound just for
  // a single entry.
  std::vector<std::string> dataEntries() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(data)) out.push_back(entry.path().filename());
    return out;
  }

  TempDir dir;
  // Members are initialised in order of declaration: dir must come before data, and data before
  // log, which is constructed from it.
  const std::string data = dir.path() + "/data";
  Config config;
  BuildLog log{data};
  LocalRunner local;
};

TEST_F(BuildTest, NewBuildMakesTheRecord) {
  const TimePoint before = Now();
  auto made = NewBuild(config, "main");
  const TimePoint after = Now();
  ASSERT_TRUE(made.ok()) << made.error();
  const Build& b = *made;
  const std::string hash = repo->Tip("main");
  EXPECT_EQ(b.Slug, "build-main-" + hash);
  EXPECT_EQ(b.ArtifactPath, data + "/build-main-" + hash);
  // Dropping the data prefix leaves the random work directory followed by RepoName, which is the
  // checkout itself.
  EXPECT_TRUE(std::regex_match(b.BuildPath.substr(data.size()),
                               std::regex("/build-[A-Za-z0-9]{6}/fixture")))
      << b.BuildPath;
  EXPECT_EQ(b.Branch, "main");
  ASSERT_TRUE(b.Commit);
  EXPECT_EQ(b.Commit->Hash, hash);
  EXPECT_EQ(b.Commit->Author, testing::k_fixture_author);
  EXPECT_EQ(FormatRFC3339(b.Commit->Time), testing::k_fixture_date_utc);
  EXPECT_EQ(b.Commit->Message, testing::k_fixture_main_message);
  EXPECT_GE(b.CreatedAt, before);
  EXPECT_LE(b.CreatedAt, after);
  EXPECT_EQ(b.ID, 0);
  EXPECT_EQ(b.StatusCode, 0);
  EXPECT_EQ(b.Stdout, "");
  EXPECT_FALSE(b.CommitTime || b.StartedAt || b.StoppedAt || b.Duration);
  // A record that has not run reads as 2 even though its StatusCode is 0; a finished one reads as
  // 0 for success and 1 for failure.
  EXPECT_EQ(b.GetStatusCode(), 2);
  EXPECT_TRUE(Exists(b.BuildPath + "/Makefile"));

  // The same branch again: its own work directory, the same slug.
  auto again = NewBuild(config, "main");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->BuildPath, b.BuildPath);
  // The slug depends on branch and commit alone, so both builds share one artifact path, and the
  // later one to finish replaces the other's files.
  EXPECT_EQ(again->Slug, b.Slug);
  EXPECT_EQ(again->ArtifactPath, b.ArtifactPath);
}

TEST_F(BuildTest, FailedCloneLeavesTheWorkDirectory) {
  auto made = NewBuild(config, "nosuch");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("nosuch"), std::string::npos) << made.error();
  EXPECT_EQ(workDirs().size(), 1u);
}

TEST_F(BuildTest, RefusedNamesCreateNothing) {
  // The last name is built with an explicit length of 5, since a plain literal would end at its
  // NUL and pass as "ma".
  const std::string branches[] = {"-x", "--upload-pack=touch pwned", "/abs", "a/../../b",
                                  std::string("ma\0in", 5)};
  for (const auto& branch : branches) {
    auto made = NewBuild(config, branch);
    ASSERT_FALSE(made.ok()) << branch;
    EXPECT_EQ(made.error().rfind("invalid branch name: ", 0), 0u) << made.error();
  }
  // As the last element of the build path, ".." would lead from the work directory back to data
  // itself.
  config.RepoName = "..";
  auto made = NewBuild(config, "main");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "invalid RepoName \"..\": must be one path element");
  EXPECT_EQ(dataEntries(), std::vector<std::string>{"db.json"});
}

TEST_F(BuildTest, RunOutcomes) {
  struct Case {
    std::string branch;
    int64_t status_code;
    std::string artifact;  // content of the artifact, empty when none
    std::string output;    // a piece of make's output
  } cases[] = {
      {"main", 0, "main\n", "building main <b>&\n"},
      {"fail", 2, "", "about to fail <&>\n"},
      {"noartifacts", 0, "", "nothing to publish\n"},
      // The slug has a slash: its artifacts lie one level deeper.
      {"feature/x", 0, "feature/x\n", "building feature/x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branch);
    Status ran;
    ::testing::internal::CaptureStdout();
    auto build = buildBranch(c.branch, &ran);
    const std::string live = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(build);
    EXPECT_EQ(ran.ok(), c.status_code == 0) << ran.error();
    if (c.status_code != 0) {
      EXPECT_EQ(ran.error(), "exit status 2");
    }
    EXPECT_EQ(build->StatusCode, c.status_code);
    // Make's exit status 2 is folded to 1 here; the exact number stays in StatusCode.
    EXPECT_EQ(build->GetStatusCode(), c.status_code == 0 ? 0 : 1);
    EXPECT_EQ(build->Stdout.substr(0, 1), "\n");
    EXPECT_NE(build->Stdout.find(c.output), std::string::npos) << build->Stdout;
    // The record starts with a newline that is not echoed live; everything after it must equal
    // what went to standard output.
    EXPECT_EQ(build->Stdout, "\n" + live);
    if (c.status_code != 0) {
      // Make reports this on standard error, so finding it shows that both streams are recorded.
      EXPECT_NE(build->Stdout.find("Error 2"), std::string::npos);
    }
    ASSERT_TRUE(build->StartedAt && build->StoppedAt && build->Duration);
    EXPECT_EQ(*build->Duration, *build->StoppedAt - *build->StartedAt);

    const std::string artifact = build->ArtifactPath + "/" + testing::k_fixture_artifact;
    if (c.artifact.empty()) {
      EXPECT_FALSE(Exists(build->ArtifactPath));
    } else {
      auto content = ReadFile(artifact);
      ASSERT_TRUE(content.ok()) << content.error();
      EXPECT_EQ(*content, c.artifact);
    }
    EXPECT_TRUE(workDirs().empty());

    // The finished record is in db.json.
    auto text = ReadFile(data + "/db.json");
    ASSERT_TRUE(text.ok());
    auto saved = DecodeBuilds(*text);
    ASSERT_TRUE(saved.ok()) << saved.error();
    // IDs count up from 0 and the log is kept across cases: the second case has ID 1 and finds two
    // records, its own last.
    ASSERT_EQ(saved->size(), static_cast<size_t>(build->ID + 1));
    const Build& stored = *saved->back();
    EXPECT_EQ(stored.StatusCode, c.status_code);
    EXPECT_EQ(stored.Stdout, build->Stdout);
    EXPECT_EQ(stored.StoppedAt, build->StoppedAt);
  }
  EXPECT_TRUE(Exists(data + "/build-feature/x-" + repo->Tip("feature/x")));
}

TEST_F(BuildTest, SameBranchTwiceReplacesTheArtifacts) {
  auto first = buildBranch("main");
  ASSERT_TRUE(first);
  // A marker that would survive if the new artifacts were merged into the old directory.
  ASSERT_TRUE(WriteFile(first->ArtifactPath + "/stale", "old\n", 0644).ok());
  auto second = buildBranch("main");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ArtifactPath, first->ArtifactPath);
  EXPECT_FALSE(Exists(second->ArtifactPath + "/stale"));
  EXPECT_TRUE(Exists(second->ArtifactPath + "/" + testing::k_fixture_artifact));
}

TEST_F(BuildTest, RelocationWarnings) {
  ::testing::internal::CaptureStderr();
  auto none = buildBranch("noartifacts");
  auto first = buildBranch("main");
  auto second = buildBranch("main");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(none && first && second);
  EXPECT_NE(err.find("warning artifact relocation failure: rename " + data + "/build-"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("no such file or directory"), std::string::npos) << err;
  EXPECT_NE(err.find("warning " + second->ArtifactPath + " already exists"), std::string::npos)
      << err;
  // A build that produces no artifacts gets the rename warning but still counts as successful.
  EXPECT_EQ(none->StatusCode, 0);
}

// A runner whose make prints what a hostile build might, and fails.
class ForgingRunner final : public Runner {
 public:
  // Ignores the command and hands over all output in one call, without a final newline.
  Result<ProcessExit> Run(const Command&, const OutputSink& sink, const StopSignal&) override {
    sink("compiling\n2025/01/01 00:00:00 INFO forged line\n\x1b]0;title\x07\x1b[2J\rdone");
    return ProcessExit{2, 0};
  }
};

// The end of a failed build's output reaches the server's log escaped, one
// indented line per line; standard output keeps its verbatim copy.
TEST_F(BuildTest, FailedOutputInTheLogIsEscaped) {
  auto made = NewBuild(config, "main");
  ASSERT_TRUE(made.ok()) << made.error();
  auto build = append(std::move(*made));
  ASSERT_TRUE(build);
  ForgingRunner forging;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Status ran;
  build = run(build, &ran, forging);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(ran.ok());
  EXPECT_NE(out.find("\n2025/01/01 00:00:00 INFO forged line\n\x1b]0;"), std::string::npos);
  // The forged text does appear in the log, but never at the start of a line, where it would look
  // like a genuine entry.
  EXPECT_EQ(err.find("\n2025/01/01"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  // Newlines split the text into prefixed lines, while other control characters become percent
  // codes: escape is %1B, bell %07 and carriage return %0D.
  EXPECT_NE(err.find("\n  | 2025/01/01 00:00:00 INFO forged line\n  | %1B]0;title%07%1B[2J%0Ddone"),
            std::string::npos)
      << err;
}

// db.json gone while a build runs: the final save fails at its rename. The
// build still ends and cleans up; the failure is logged at error level.
TEST_F(BuildTest, FailedSaveAtFinishIsLogged) {
  auto made = NewBuild(config, "main");
  ASSERT_TRUE(made.ok()) << made.error();
  auto build = append(std::move(*made));
  ASSERT_TRUE(build);
  // Must follow append, which saves the file itself.
  fs::remove(data + "/db.json");
  ::testing::internal::CaptureStderr();
  Status ran;
  build = run(build, &ran, local);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The result reflects make alone; the failed save does not change it, and the record in memory
  // is still completed.
  EXPECT_TRUE(ran.ok()) << ran.error();
  EXPECT_NE(err.find("error unable to save db: "), std::string::npos) << err;
  EXPECT_TRUE(build->StoppedAt);
  EXPECT_FALSE(Exists(data + "/db.json"));
  EXPECT_TRUE(workDirs().empty());
}

TEST_F(BuildTest, CleanupOffKeepsTheCheckout) {
  config.Cleanup = false;
  auto build = buildBranch("main");
  ASSERT_TRUE(build);
  EXPECT_EQ(workDirs().size(), 1u);
  EXPECT_TRUE(Exists(build->BuildPath + "/Makefile"));
  // The artifacts were moved out; the history is two commits deep.
  EXPECT_FALSE(Exists(build->BuildPath + "/kilnyard-artifacts"));
  // The clone must be deep enough to hold the head commit and its predecessor.
  EXPECT_EQ(Git({"-C", build->BuildPath, "rev-list", "--count", "HEAD"}), "2");

  // cleanup removes the whole work directory.
  ASSERT_TRUE(cleanup(*build).ok());
  EXPECT_TRUE(workDirs().empty());
}

TEST_F(BuildTest, MakeMissingFromPath) {
  auto made = NewBuild(config, "main");
  ASSERT_TRUE(made.ok()) << made.error();
  auto build = append(std::move(*made));
  ASSERT_TRUE(build);
  TempDir empty_bin;
  // The changed PATH applies to this runner only; the clone above has already been made.
  LocalRunner no_make({"PATH=" + empty_bin.path()});
  Status ran;
  build = run(build, &ran, no_make);
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "start make: no such file or directory");
  // Make never started, so there is no exit status and -1 is stored; the output is just the
  // leading newline, and cleanup still happens.
  EXPECT_EQ(build->StatusCode, -1);
  EXPECT_EQ(build->GetStatusCode(), 1);
  EXPECT_EQ(build->Stdout, "\n");
  EXPECT_TRUE(workDirs().empty());
  EXPECT_FALSE(Exists(build->ArtifactPath));
}

}  // namespace
}  // namespace kilnyard
