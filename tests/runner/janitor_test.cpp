/*
 * Checks which build artifacts are removed, first in PlanJanitor as a pure function over a list of
 * builds, then in Janitor working on a real log and real directories. Time and free space come in
 * through hooks, so ages and disk levels are exact and do not depend on the host. The direct Sweep
 * and EnsureSpace cases run on the test's thread, while the last fixture case starts the janitor's
 * own thread and polls for its effect. FreeDiskSpace, the real reading, is checked on its own at
 * the end.
 */
#include "runner/janitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Ages are counted back from this fixed instant, so a case gives the same result whenever it runs.
// If the text did not parse, value() would throw before a test started.
const TimePoint k_now = ParseRFC3339("2026-03-28T12:00:00Z").value();

// One record as the cases write it: its state, branch, age in days, slug
// (its artifact directory) and marks.
struct B {
  char state;  // 's'uccess, 'f'ailure, 'r'unning, 'q'ueued
  std::string branch;
  int days_ago;
  std::string slug;
  bool kept = false;
  bool expired = false;
};

// The state is shown by which times are set: a queued build has none, a running one only a start,
// an ended one both. A failure gets code 2, the others 0. With days_ago 3 the build is created at
// noon on 25 March. The two marks are left unset rather than set to false, since a test below
// checks that an untouched record has no value there.
Build record(int64_t id, const B& b) {
  Build build;
  build.ID = id;
  build.Branch = b.branch;
  build.Slug = b.slug;
  build.CreatedAt = k_now - std::chrono::hours(24 * b.days_ago);
  if (b.state != 'q') build.StartedAt = build.CreatedAt;
  if (b.state == 's' || b.state == 'f') build.StoppedAt = build.CreatedAt + 1min;
  build.StatusCode = b.state == 'f' ? 2 : 0;
  if (b.kept) build.Kept = true;
  if (b.expired) build.ArtifactsExpired = true;
  return build;
}

// The ID is the position in the list, so the numbers in a case's expire list can be read as
// indexes into its builds.
BuildList records(const std::vector<B>& bs) {
  BuildList list;
  for (size_t i = 0; i < bs.size(); ++i) {
    list.push_back(std::make_shared<const Build>(record(static_cast<int64_t>(i), bs[i])));
  }
  return list;
}

// The limits are a count of builds and an age in days, and 0 turns that limit off. With both set,
// a build must be within both to stay: under {10, 3} a build 10 days old goes although the count
// would allow it. Expire holds record IDs, slugs the directories to delete.
TEST(PlanJanitor, KeepsWhatTheLimitsAndExemptionsSay) {
  struct Case {
    const char* name;
    std::vector<B> builds;
    RetentionLimits limits;
    std::vector<int64_t> expire;
    std::vector<std::string> slugs;
  };
  // Two traces. Under {2, 0} with a, b, c, d, builds 2 and 3 are the newest two; build 0 is a
  // success, but build 2 is a newer one on the same branch, so 0 and 1 go. In the shared directory
  // case build 0 is outside the count, yet build 2 stays and also uses "a", so only build 1 goes.
  const std::vector<Case> cases = {
      {"no limits remove nothing",
       {{'s', "main", 400, "a"}, {'f', "main", 300, "b"}, {'s', "main", 1, "c"}},
       {0, 0},
       {},
       {}},
      {"by count: the newest stay, an older success goes",
       {{'s', "main", 4, "a"}, {'f', "main", 3, "b"}, {'s', "main", 2, "c"}, {'f', "main", 1, "d"}},
       {2, 0},
       {0, 1},
       {"a", "b"}},
      {"by age",
       {{'s', "main", 10, "a"},
        {'f', "main", 5, "b"},
        {'f', "main", 2, "c"},
        {'s', "main", 1, "d"}},
       {0, 3},
       {0, 1},
       {"a", "b"}},
      {"outside either limit goes",
       {{'s', "main", 10, "a"}, {'s', "main", 1, "b"}},
       {10, 3},
       {0},
       {"a"}},
      {"the newest success of each branch stays",
       {{'s', "main", 10, "a"}, {'s', "dev", 10, "b"}, {'f', "dev", 9, "c"}, {'f', "main", 1, "d"}},
       {1, 0},
       {2},
       {"c"}},
      {"running and queued builds stay",
       {{'r', "main", 10, "a"}, {'q', "main", 10, "b"}, {'s', "main", 1, "c"}},
       {1, 3},
       {},
       {}},
      {"pinned builds stay",
       {{'s', "main", 10, "a", true}, {'s', "main", 9, "b"}, {'s', "main", 1, "c"}},
       {1, 0},
       {1},
       {"b"}},
      {"a directory shared with a build that stays stays, and so does its record",
       {{'s', "main", 10, "a"}, {'f', "main", 9, "b"}, {'s', "main", 1, "a"}},
       {1, 0},
       {1},
       {"b"}},
      {"a directory shared by builds that all go goes once",
       {{'f', "main", 10, "a"}, {'f', "main", 9, "a"}, {'s', "main", 1, "c"}},
       {1, 0},
       {0, 1},
       {"a"}},
      {"expired records are not expired again",
       {{'s', "main", 10, "a", false, true}, {'f', "main", 9, "b"}, {'s', "main", 1, "c"}},
       {1, 0},
       {1},
       {"b"}},
  };
  for (const Case& c : cases) {
    const JanitorPlan plan = PlanJanitor(records(c.builds), k_now, c.limits);
    EXPECT_EQ(plan.expire, c.expire) << c.name;
    EXPECT_EQ(plan.slugs, c.slugs) << c.name;
  }
}

// A log in a temp data directory whose builds' artifact directories exist,
// a clock the test sets and a free-space reading it chooses.
class JanitorFixture : public ::testing::Test {
 protected:
  // Keeping one build makes the second build of a log enough to push out the first. The floor of
  // 1000 is in the same unit as the free-space hook's reading.
  void SetUp() override {
    config.DataDir = dir.path();
    config.KeepArtifacts = 1;
    config.MinFreeDisk = 1000;
    ASSERT_TRUE(log.Load());
  }

  // The ID 0 given here is a placeholder: the log numbers records in the order they are appended,
  // and the tests look them up as 0, 1 and so on. A failed ASSERT leaves this helper but not the
  // test that called it.
  void add(const std::vector<B>& bs) {
    for (const B& b : bs) {
      Build build = record(0, b);
      ASSERT_TRUE(log.Append(build));
      ASSERT_TRUE(MakeDirs(artifacts(b.slug), 0755));
      ASSERT_TRUE(WriteFile(artifacts(b.slug) + "/tool", "x", 0644));
    }
  }

  std::string artifacts(const std::string& slug) const { return dir.path() + "/" + slug; }

  // The second hook captures the fixture, so a janitor made with these hooks must not outlive it.
  Janitor::Hooks hooks() {
    return {[] { return k_now; }, [this]() -> std::optional<uint64_t> { return free.load(); }};
  }

  // The order matters: the log is built from dir.path(), so dir has to come first. Members are
  // destroyed in reverse, so the log is gone before its directory.
  TempDir dir;
  Config config;
  BuildLog log{dir.path()};
  std::atomic<uint64_t> free{1u << 20};
};

TEST_F(JanitorFixture, SweepMarksRecordsAndRemovesOnlyUnclaimedDirectories) {
  // Build 2 is a rebuild of build 0's commit (same directory); build 3 is
  // the newest success and keeps both.
  add({{'f', "main", 5, "build-main-a"},
       {'f', "main", 4, "build-main-b"},
       {'f', "main", 3, "build-main-c"},
       {'s', "main", 1, "build-main-c"}});
  Janitor janitor(config, log, hooks());
  const JanitorPlan done = janitor.Sweep();
  EXPECT_EQ(done.expire, (std::vector<int64_t>{0, 1}));
  EXPECT_FALSE(Exists(artifacts("build-main-a")));
  EXPECT_FALSE(Exists(artifacts("build-main-b")));
  EXPECT_TRUE(Exists(artifacts("build-main-c")));

  // The records stay, marked, and the marks are in db.json.
  BuildLog reloaded(dir.path());
  ASSERT_TRUE(reloaded.Load());
  ASSERT_EQ(reloaded.Snapshot().size(), 4u);
  EXPECT_TRUE(reloaded.Get(0)->ArtifactsExpired.value_or(false));
  EXPECT_TRUE(reloaded.Get(1)->ArtifactsExpired.value_or(false));
  EXPECT_FALSE(reloaded.Get(2)->ArtifactsExpired.has_value());
  EXPECT_FALSE(reloaded.Get(3)->ArtifactsExpired.has_value());

  // A second run finds nothing more.
  EXPECT_TRUE(janitor.Sweep().expire.empty());
}

TEST_F(JanitorFixture, LowDiskRunsTheJanitorAtOnceAndReportsWhetherItHelped) {
  struct Case {
    const char* name;
    uint64_t free_before;
    // What the removal of build 0's artifacts frees.
    uint64_t freed;
    bool enough;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"above the floor: nothing runs", 5000, 0, true, false},
      {"below the floor, the run frees enough", 500, 600, true, true},
      {"below the floor, still short after the run", 100, 50, false, true},
  };
  for (const Case& c : cases) {
    TempDir data;
    // The count limit and the floor come from the fixture, but each case has its own directory and
    // log, so a removal in one case cannot affect the next.
    Config cfg = config;
    cfg.DataDir = data.path();
    BuildLog builds(data.path());
    ASSERT_TRUE(builds.Load());
    const std::string old_dir = data.path() + "/build-main-old";
    ASSERT_TRUE(builds.Append(record(0, {'f', "main", 3, "build-main-old"})));
    ASSERT_TRUE(builds.Append(record(0, {'s', "main", 1, "build-main-new"})));
    ASSERT_TRUE(MakeDirs(old_dir, 0755));
    Janitor::Hooks probe{[] { return k_now; },
                         [&]() -> std::optional<uint64_t> {
                           // The reading rises only once the old directory is really gone. In the
                           // second case it goes from 500 to 500 + 600 = 1100, above the floor of
                           // 1000; in the third from 100 to 150, still short, so EnsureSpace
                           // reports false although the directory was removed.
                           return c.free_before + (Exists(old_dir) ? 0 : c.freed);
                         }};
    Janitor janitor(cfg, builds, probe);
    EXPECT_EQ(janitor.EnsureSpace(), c.enough) << c.name;
    EXPECT_EQ(!Exists(old_dir), c.removed) << c.name;
  }
}

TEST_F(JanitorFixture, ABuildsEndWakesTheThread) {
  add({{'s', "main", 3, "build-main-a"}});
  std::atomic<int> runs{0};
  Janitor janitor(config, log,
                  {[&runs] {
                     ++runs;
                     return k_now;
                   },
                   [] { return std::optional<uint64_t>(); }});
  janitor.Start();
  // The run at start finds the only build kept (the newest success).
  for (int i = 0; i < 500 && runs == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(runs, 0);
  add({{'s', "main", 1, "build-main-b"}});
  janitor.Ended(log.Get(1));
  // The new success takes both the one counted place and the newest-success exemption from build
  // 0. The removal happens on the other thread, so the test polls, for at most 500 times 20 ms, or
  // 10 seconds.
  for (int i = 0; i < 500 && Exists(artifacts("build-main-a")); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Exists(artifacts("build-main-a")));
  EXPECT_TRUE(Exists(artifacts("build-main-b")));
  janitor.Stop();
}

TEST(FreeDiskSpace, ReadsTheFileSystemOfAPath) {
  TempDir dir;
  EXPECT_TRUE(FreeDiskSpace(dir.path()).has_value());
  // A path that does not exist gives no value rather than 0, which would look like a full disk.
  EXPECT_FALSE(FreeDiskSpace(dir.path() + "/missing").has_value());
}

}  // namespace
}  // namespace kilnyard
