#include "runner/builds.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>

#include "store/build_log.h"
#include "store/config.h"
#include "support/fixture_repo.h"
#include "support/runners.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::UntilStoppedRunner;

class BuildsTest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.RepoLocator = repo->url;
    config.RepoName = "fixture";
    config.DataDir = data;
    fs::create_directory(data);
    ASSERT_TRUE(log.Load().ok());
  }

  // The outcome of `task`, run to its end on a context of the test's own.
  template <class T>
  T await(boost::asio::awaitable<T> task) {
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return result.get();
  }

  size_t workDirs() const {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
      n += entry.is_directory() && entry.path().filename().string().starts_with("build-");
    }
    return n;
  }

  std::shared_ptr<const Build> waitEnded(int64_t id) {
    for (int i = 0; i < 1000; ++i) {
      auto build = log.Get(id);
      if (build && build->StoppedAt) return build;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "build " << id << " did not end";
    return log.Get(id);
  }

  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  Config config;
  BuildLog log{data};
  UntilStoppedRunner runner;
  // Outlives the builds: a pool thread may still be returning from its post.
  boost::asio::io_context io;
};

TEST_F(BuildsTest, StartsQueuesRefusesCancelsAndFollows) {
  Scheduler::Limits limits;
  limits.max_builds = 1;
  limits.max_queued = 1;
  Builds builds(BuildContext{config, log, runner}, limits);
  using Outcome = Builds::Started::Outcome;

  const Builds::Started running = await(builds.Start("main", Requester::Trusted));
  ASSERT_EQ(running.outcome, Outcome::Submitted) << running.error;
  const Builds::Started waiting = await(builds.Start("topic", Requester::Trusted));
  ASSERT_EQ(waiting.outcome, Outcome::Submitted) << waiting.error;
  EXPECT_EQ(builds.Queued(), std::vector<int64_t>{waiting.id});
  // Refused before anything is cloned.
  const Builds::Started refused = await(builds.Start("main", Requester::Trusted));
  EXPECT_EQ(refused.outcome, Outcome::Refused);
  EXPECT_EQ(refused.error, "build queue is full");
  EXPECT_EQ(workDirs(), 2u);

  EXPECT_EQ(builds.Follow(running.id).state, Builds::Output::State::Live);
  EXPECT_EQ(builds.Follow(waiting.id).state, Builds::Output::State::Live);
  EXPECT_EQ(builds.Follow(99).state, Builds::Output::State::NotFound);

  EXPECT_EQ(await(builds.Cancel(waiting.id)), Builds::Cancelled::Dequeued);
  const Builds::Output ended = builds.Follow(waiting.id);
  ASSERT_EQ(ended.state, Builds::Output::State::Recorded);
  EXPECT_EQ(ended.record->Stdout, "\nbuild cancelled\n");
  EXPECT_EQ(await(builds.Cancel(waiting.id)), Builds::Cancelled::AlreadyFinished);
  EXPECT_EQ(await(builds.Cancel(99)), Builds::Cancelled::NotFound);
  // With room in the queue again, a branch that git would refuse is.
  EXPECT_EQ(await(builds.Start("-x", Requester::Trusted)).outcome, Outcome::NotPrepared);

  EXPECT_EQ(await(builds.Cancel(running.id)), Builds::Cancelled::Stopping);
  EXPECT_EQ(waitEnded(running.id)->StatusCode, -1);
  builds.Shutdown();
}

TEST_F(BuildsTest, EndUnfinishedEndsWhatTheLastRunLeftAsInterrupted) {
  Build left;
  left.Branch = "main";
  left.BuildPath = data + "/build-abc123/fixture";
  ASSERT_TRUE(MakeDirs(left.BuildPath, 0755));
  ASSERT_TRUE(log.Append(std::move(left)));
  Builds builds(BuildContext{config, log, runner}, Scheduler::Limits{});
  ASSERT_TRUE(builds.EndUnfinished());
  const std::shared_ptr<const Build> ended = log.Get(0);
  ASSERT_TRUE(ended->StoppedAt);
  EXPECT_EQ(ended->StatusCode, -1);
  EXPECT_EQ(ended->Stdout, "\n" + std::string(k_interrupted_line) + "\n");
  EXPECT_FALSE(Exists(data + "/build-abc123"));
}

// Anonymous starts of main join a waiting build of the same commit (even
// with their half of the queue full) and take no more than that half;
// trusted starts still find room.
TEST_F(BuildsTest, AnonymousStartsJoinAndLeaveRoom) {
  Scheduler::Limits limits;
  limits.max_builds = 1;
  limits.max_queued = 3;
  Builds builds(BuildContext{config, log, runner}, limits);
  using Outcome = Builds::Started::Outcome;
  constexpr auto A = Requester::Anonymous, T = Requester::Trusted;
  const Builds::Started running = await(builds.Start("topic", T));
  ASSERT_EQ(running.outcome, Outcome::Submitted) << running.error;
  const Builds::Started waiting = await(builds.Start("main", A));
  ASSERT_EQ(waiting.outcome, Outcome::Submitted) << waiting.error;
  const struct Step {
    std::string branch;
    Requester who;
    Outcome want;
    int64_t id;  // for Joined
  } steps[] = {
      {"main", A, Outcome::Joined, waiting.id},
      {"topic", A, Outcome::Refused, -1},  // the anonymous half (1 of 3) is full
      {"topic", T, Outcome::Submitted, -1},
      {"main", A, Outcome::Joined, waiting.id},
      {"topic", T, Outcome::Submitted, -1},
      {"main", A, Outcome::Joined, waiting.id},  // the whole queue is full
      {"topic", T, Outcome::Refused, -1},
  };
  for (const Step& step : steps) {
    const Builds::Started got = await(builds.Start(step.branch, step.who));
    EXPECT_EQ(got.outcome, step.want) << step.branch << " " << got.error;
    if (step.want == Outcome::Joined) {
      EXPECT_EQ(got.id, step.id);
    }
  }
  EXPECT_EQ(log.Snapshot().size(), 4u) << "no record for a join";
  EXPECT_EQ(workDirs(), 4u) << "a joining clone is removed";
  builds.Shutdown();
}

// A burst of starts that the queue can take is not refused for lack of room
// to wait for a preparation thread.
TEST_F(BuildsTest, ABurstAsLargeAsTheQueueIsTaken) {
  Scheduler::Limits limits;
  limits.max_builds = 1;
  limits.max_queued = 100;
  Builds builds(BuildContext{config, log, runner}, limits);
  std::vector<std::future<Builds::Started>> started;
  started.reserve(20);
  for (int i = 0; i < 20; ++i) {
    started.push_back(boost::asio::co_spawn(io, builds.Start("topic", Requester::Trusted),
                                            boost::asio::use_future));
  }
  io.restart();
  io.run();
  for (auto& s : started) EXPECT_EQ(s.get().outcome, Builds::Started::Outcome::Submitted);
  builds.Shutdown();
}

// A start at a given commit builds that commit when the branch reaches it,
// however deep it lies, never joins a waiting build, and refuses anything
// else before it is queued.
TEST_F(BuildsTest, PinnedStartsBuildTheCommitOrRefuse) {
  Scheduler::Limits limits;
  limits.max_builds = 1;
  Builds builds(BuildContext{config, log, runner}, limits);
  using Outcome = Builds::Started::Outcome;
  constexpr auto A = Requester::Anonymous, T = Requester::Trusted;
  ASSERT_EQ(await(builds.Start("topic", T)).outcome, Outcome::Submitted);
  const Builds::Started waiting = await(builds.Start("main", A));
  ASSERT_EQ(waiting.outcome, Outcome::Submitted) << waiting.error;
  const std::string tip = repo->Tip("main");
  // Deeper than the clone of a branch's head goes.
  const std::string oldest =
      testing::Git({"-C", repo->bare, "rev-list", "--max-parents=0", "main"});
  const struct Case {
    std::string branch;
    std::string commit;
    Requester who;
    Outcome want;
  } cases[] = {
      {"main", oldest, T, Outcome::Submitted},
      {"main", tip, A, Outcome::Submitted},  // not joined to the waiting build of it
      {"main", repo->Tip("topic"), T, Outcome::NotOnBranch},
      {"topic", std::string(40, 'a'), T, Outcome::NotOnBranch},
      {"main", tip.substr(0, 12), T, Outcome::NotPrepared},
      {"main", "-" + tip.substr(1), T, Outcome::NotPrepared},
      {"main", "HEAD~1", T, Outcome::NotPrepared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branch + " " + c.commit);
    const size_t dirs = workDirs();
    const Builds::Started got = await(builds.Start(c.branch, c.who, Pin{c.commit, {}, {}}));
    ASSERT_EQ(got.outcome, c.want) << got.error;
    if (c.want != Outcome::Submitted) {
      EXPECT_EQ(workDirs(), dirs) << "nothing left of a refused start";
      continue;
    }
    const std::shared_ptr<const Build> record = log.Get(got.id);
    ASSERT_TRUE(record && record->Commit);
    EXPECT_EQ(record->Commit->Hash, c.commit);
    EXPECT_EQ(testing::Git({"-C", record->BuildPath, "rev-parse", "HEAD"}), c.commit);
    // The artifacts of another build of the commit are not overwritten.
    EXPECT_NE(record->Slug, "build-main-" + c.commit);
  }
  builds.Shutdown();
}

// A newer build of a branch ends the older ones of it that wait, and only
// those: running ones, other branches' and pinned ones stay.
TEST_F(BuildsTest, ANewerBuildEndsTheWaitingOnesOfItsBranch) {
  Scheduler::Limits limits;
  limits.max_builds = 1;
  limits.cancel_superseded = true;
  Builds builds(BuildContext{config, log, runner}, limits);
  constexpr auto T = Requester::Trusted;
  auto start = [&](const std::string& branch, std::optional<Pin> pin = std::nullopt) {
    const Builds::Started got = await(builds.Start(branch, T, std::move(pin)));
    EXPECT_EQ(got.outcome, Builds::Started::Outcome::Submitted) << got.error;
    return got.id;
  };
  const int64_t running = start("topic");
  const int64_t older = start("topic");
  const int64_t pinned = start("topic", Pin{repo->Tip("topic"), {}, {}});
  const int64_t other = start("main");
  const int64_t old = start("topic");
  EXPECT_EQ(builds.Queued(), (std::vector<int64_t>{pinned, other, old})) << "older superseded";
  const int64_t newest = start("topic");
  EXPECT_EQ(builds.Queued(), (std::vector<int64_t>{pinned, other, newest}));
  for (const int64_t id : {older, old}) {
    const std::shared_ptr<const Build> ended = log.Get(id);
    ASSERT_TRUE(ended->StoppedAt);
    EXPECT_EQ(ended->StatusCode, -1);
    const int64_t by = id == older ? old : newest;
    EXPECT_EQ(ended->Stdout, "\nbuild superseded by build " + std::to_string(by) + "\n");
  }
  EXPECT_FALSE(log.Get(running)->StoppedAt);
  builds.Shutdown();
}

}  // namespace
}  // namespace kilnyard
