#include "runner/schedules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/builds.h"
#include "runner/runner.h"
#include "support/fixture_repo.h"
#include "support/tempdir.h"

namespace kilnyard {
namespace {

TimePoint at(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

// The server as the runner sees it: a clock the test sets, branch heads and
// successful builds the test chooses, and the starts it records.
struct FakeServer {
  std::mutex mutex;
  std::condition_variable changed;
  TimePoint now = at("2026-03-28T00:00:00Z");
  std::map<std::string, std::string> heads;
  std::map<std::string, std::string> built;
  std::vector<std::string> started;  // "branch@time"
  int readings = 0;                  // of the clock

  ScheduleRunner::Hooks Hooks() {
    ScheduleRunner::Hooks hooks;
    hooks.now = [this] {
      std::lock_guard lock(mutex);
      ++readings;
      changed.notify_all();
      return now;
    };
    hooks.remote_head = [this](const std::string& branch) -> Result<std::string> {
      std::lock_guard lock(mutex);
      auto it = heads.find(branch);
      if (it == heads.end()) return Error{"no branch " + branch};
      return it->second;
    };
    hooks.last_success = [this](const std::string& branch) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      auto it = built.find(branch);
      if (it == built.end()) return std::nullopt;
      return it->second;
    };
    hooks.start = [this](const std::string& branch) -> Result<std::string> {
      std::lock_guard lock(mutex);
      started.push_back(branch + "@" + FormatRFC3339(now));
      changed.notify_all();
      return std::string("started");
    };
    return hooks;
  }
};

Schedule schedule(std::string cron, std::string branch, bool only_if_changed = false,
                  std::string tz = "") {
  return Schedule{std::move(cron), std::move(branch), only_if_changed, std::move(tz)};
}

// Step the runner through `rounds` firings as its thread would, each at the
// instant it asked to be woken.
std::vector<std::string> stepThrough(ScheduleRunner& runner, FakeServer& server, int rounds) {
  std::optional<TimePoint> next = runner.RunDue(server.now);
  for (int i = 0; i < rounds && next; ++i) {
    server.now = *next;
    next = runner.RunDue(server.now);
  }
  return server.started;
}

TEST(Schedules, FireAtTheirInstantsInTheirZones) {
  FakeServer server;
  ScheduleRunner runner(
      {schedule("0 3 * * *", "main", false, "Europe/Berlin"), schedule("30 */12 * * *", "nightly")},
      TimeZone(), server.Hooks());
  // Berlin changes to summer time on the 29th: 03:00 moves from 02:00 to
  // 01:00 UTC.
  EXPECT_EQ(
      stepThrough(runner, server, 5),
      (std::vector<std::string>{"nightly@2026-03-28T00:30:00Z", "main@2026-03-28T02:00:00Z",
                                "nightly@2026-03-28T12:30:00Z", "nightly@2026-03-29T00:30:00Z",
                                "main@2026-03-29T01:00:00Z"}));
}

TEST(Schedules, FirstRoundOnlySetsTheFirstFiringAndMissedOnesAreNotMadeUp) {
  FakeServer server;
  server.now = at("2026-03-28T03:00:00Z");
  ScheduleRunner runner({schedule("0 * * * *", "main")}, TimeZone(), server.Hooks());
  // Started at a firing instant: that one is not made.
  EXPECT_EQ(runner.RunDue(server.now), at("2026-03-28T04:00:00Z"));
  EXPECT_TRUE(server.started.empty());
  // Asleep for five hours: one build, then on to the next hour.
  server.now = at("2026-03-28T09:10:00Z");
  EXPECT_EQ(runner.RunDue(server.now), at("2026-03-28T10:00:00Z"));
  EXPECT_EQ(server.started, std::vector<std::string>{"main@2026-03-28T09:10:00Z"});
}

TEST(Schedules, OnlyIfChangedBuildsWhenTheHeadMoved) {
  struct Case {
    std::optional<std::string> head;
    std::optional<std::string> built;
    bool only_if_changed;
    bool starts;
  };
  const Case cases[] = {
      {"aaa", "aaa", true, false},         // head already built
      {"bbb", "aaa", true, true},          // head moved
      {"aaa", std::nullopt, true, true},   // never built successfully
      {std::nullopt, "aaa", true, false},  // head unknown: nothing to compare
      {"aaa", "aaa", false, true},         // builds on every firing
      {std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(&c - cases));
    FakeServer server;
    if (c.head) server.heads["main"] = *c.head;
    if (c.built) server.built["main"] = *c.built;
    ScheduleRunner runner({schedule("*/10 * * * *", "main", c.only_if_changed)}, TimeZone(),
                          server.Hooks());
    stepThrough(runner, server, 1);
    EXPECT_EQ(server.started.size(), c.starts ? 1u : 0u);
  }
}

TEST(Schedules, ThreadFiresOnItsClockAndStops) {
  FakeServer server;
  server.now = at("2026-03-28T00:00:30Z");
  ScheduleRunner runner({schedule("* * * * *", "main")}, TimeZone(), server.Hooks());
  runner.Start();
  {
    // The first reading only sets the first firing, 00:01; then the clock
    // moves to it.
    std::unique_lock lock(server.mutex);
    ASSERT_TRUE(server.changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return server.readings > 0; }));
    server.now = at("2026-03-28T00:01:00Z");
  }
  runner.Wake();
  {
    std::unique_lock lock(server.mutex);
    server.changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !server.started.empty(); });
  }
  runner.Stop();
  std::lock_guard lock(server.mutex);
  ASSERT_EQ(server.started.size(), 1u);
  EXPECT_EQ(server.started[0], "main@2026-03-28T00:01:00Z");
}

// The server's own hooks: real builds of a real repository with real make,
// on a clock the test moves.
class ServerSchedulesTest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.RepoLocator = repo->url;
    config.RepoName = "fixture";
    config.DataDir = data;
    std::filesystem::create_directory(data);
    ASSERT_TRUE(log.Load().ok());
  }

  // The record of build `id` once it has ended.
  std::shared_ptr<const Build> ended(int64_t id) {
    for (int i = 0; i < 3000; ++i) {
      auto build = log.Get(id);
      if (build && build->StoppedAt) return build;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  testing::TempDir dir;
  const std::string data = dir.path() + "/data";
  Config config;
  BuildLog log{data};
  LocalRunner local;
  Builds builds{BuildContext{config, log, local}, Scheduler::LimitsOf(config)};
};

TEST_F(ServerSchedulesTest, BuildsTheBranchAgainOnlyWhenItsHeadMoved) {
  TimePoint now = at("2026-03-28T00:00:00Z");
  ScheduleRunner::Hooks hooks = ServerScheduleHooks(config, log, builds);
  hooks.now = [&now] { return now; };
  ScheduleRunner runner({schedule("0 * * * *", "topic", true)}, TimeZone(), hooks);
  runner.RunDue(now);

  // Never built: the first firing builds the head.
  now = at("2026-03-28T01:00:00Z");
  runner.RunDue(now);
  auto first = ended(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(StatusOf(*first), BuildStatus::Success) << first->Stdout;
  EXPECT_EQ(first->Branch, "topic");
  EXPECT_EQ(first->Commit->Hash, repo->Tip("topic"));

  // Unchanged: skipped.
  now = at("2026-03-28T02:00:00Z");
  runner.RunDue(now);
  EXPECT_EQ(log.Snapshot().size(), 1u);

  // A new commit: built.
  const std::string moved = repo->Commit("topic", {{"NEWS", "more\n"}}, "moved");
  now = at("2026-03-28T03:00:00Z");
  runner.RunDue(now);
  auto second = ended(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Commit->Hash, moved);
  builds.Shutdown();
}

}  // namespace
}  // namespace kilnyard
