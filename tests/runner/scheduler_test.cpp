#include "runner/scheduler.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "store/build_log.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A runner whose commands print a line and then wait until the test lets
// them end, or until they are stopped; it notes the order they start in.
class GateRunner final : public Runner {
 public:
  Result<ProcessExit> Run(const Command& command, const OutputSink& sink,
                          const StopSignal& stop) override {
    {
      std::lock_guard lock(m_mutex);
      m_started.push_back(command.dir);
      m_changed.notify_all();
    }
    sink("started\n");
    for (;;) {
      {
        std::lock_guard lock(m_mutex);
        if (m_released.count(command.dir)) return ProcessExit{0, 0};
      }
      pollfd p{stop.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) == 1) return ProcessExit{-1, 15};
    }
  }

  void Release(const std::string& dir) {
    std::lock_guard lock(m_mutex);
    m_released.insert(dir);
  }

  // The directories of the first `count` commands started, in order.
  std::vector<std::string> WaitStarted(size_t count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 10s, [&] { return m_started.size() >= count; });
    return m_started;
  }
  size_t Started() {
    std::lock_guard lock(m_mutex);
    return m_started.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_started;
  std::set<std::string> m_released;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.DataDir = data;
    fs::create_directory(data);
    ASSERT_TRUE(log.Load().ok());
  }

  // A build appended to the log, with a work directory of its own.
  std::shared_ptr<const Build> append(const std::string& name) {
    Build build;
    build.Branch = name;
    build.BuildPath = data + "/build-" + name + "/fixture";
    fs::create_directories(build.BuildPath);
    auto added = log.Append(std::move(build));
    EXPECT_TRUE(added.ok()) << added.error();
    return *added;
  }

  // Reserve, append and submit.
  std::shared_ptr<const Build> submit(Scheduler& s, const std::string& name,
                                      Requester who = Requester::Trusted) {
    auto ticket = s.Reserve(who);
    EXPECT_TRUE(ticket.ok()) << ticket.error();
    auto build = append(name);
    s.Submit(std::move(ticket.value()), build);
    return build;
  }

  // The record of `id` once it has ended.
  std::shared_ptr<const Build> waitEnded(int64_t id) {
    for (int i = 0; i < 1000; ++i) {
      auto build = log.Get(id);
      if (build && build->StoppedAt) return build;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "build " << id << " did not end";
    return log.Get(id);
  }

  Scheduler::Limits limits(size_t max_builds, size_t max_queued = 100) {
    Scheduler::Limits l;
    l.max_builds = max_builds;
    l.max_queued = max_queued;
    return l;
  }

  TempDir dir;
  const std::string data = dir.path() + "/data";
  Config config;
  BuildLog log{data};
  GateRunner runner;
  BuildContext ctx{config, log, runner};
};

TEST_F(SchedulerTest, OneSlotRunsBuildsInTheOrderTheyCame) {
  Scheduler s(ctx, limits(1));
  auto a = submit(s, "a"), b = submit(s, "b"), c = submit(s, "c");
  EXPECT_EQ(runner.WaitStarted(1).size(), 1u);
  EXPECT_EQ(s.Queued(), (std::vector<int64_t>{b->ID, c->ID}));
  EXPECT_FALSE(log.Get(b->ID)->StartedAt);

  runner.Release(a->BuildPath);
  EXPECT_EQ(waitEnded(a->ID)->StatusCode, 0);
  runner.WaitStarted(2);
  EXPECT_EQ(s.Queued(), (std::vector<int64_t>{c->ID}));
  runner.Release(b->BuildPath);
  runner.Release(c->BuildPath);
  waitEnded(c->ID);
  EXPECT_EQ(runner.WaitStarted(3),
            (std::vector<std::string>{a->BuildPath, b->BuildPath, c->BuildPath}));
  EXPECT_LT(*log.Get(a->ID)->StoppedAt, *log.Get(b->ID)->StartedAt);
  EXPECT_LT(*log.Get(b->ID)->StoppedAt, *log.Get(c->ID)->StartedAt);
  // The work directories go as after any run.
  EXPECT_FALSE(Exists(data + "/build-a"));
}

TEST_F(SchedulerTest, AFullQueueRefusesBeforeAnythingIsPrepared) {
  Scheduler s(ctx, limits(1, 1));
  auto a = submit(s, "a");
  runner.WaitStarted(1);
  auto held = s.Reserve(Requester::Trusted);  // being prepared: it will wait
  ASSERT_TRUE(held.ok());
  auto refused = s.Reserve(Requester::Trusted);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "build queue is full");
  { auto dropped = std::move(held.value()); }  // preparation failed: the place is free
  auto b = submit(s, "b");
  EXPECT_FALSE(s.Reserve(Requester::Trusted).ok());
  runner.Release(a->BuildPath);
  runner.WaitStarted(2);
  EXPECT_TRUE(s.Reserve(Requester::Trusted).ok()) << "b runs now; the queue is empty";
  runner.Release(b->BuildPath);
  waitEnded(b->ID);
}

TEST_F(SchedulerTest, CancelEndsWaitingAndRunningBuilds) {
  Scheduler s(ctx, limits(1));
  auto a = submit(s, "a"), b = submit(s, "b");
  runner.WaitStarted(1);
  std::shared_ptr<LiveOutput> b_output = s.Output(b->ID);
  ASSERT_TRUE(b_output);

  EXPECT_EQ(s.Cancel(b->ID), Scheduler::Cancelled::Dequeued);
  auto ended = log.Get(b->ID);
  ASSERT_TRUE(ended->StoppedAt);
  EXPECT_EQ(ended->StatusCode, -1);
  EXPECT_EQ(ended->Stdout, "\nbuild cancelled\n");
  EXPECT_FALSE(ended->StartedAt || ended->Duration);
  EXPECT_FALSE(Exists(data + "/build-b"));
  // A reader that waited for the build sees its end.
  uint64_t pos = 0;
  auto read = b_output->Read(pos, 1000, [] {});
  ASSERT_EQ(read.pieces.size(), 1u);
  EXPECT_EQ(read.pieces[0].data, "build cancelled\n");
  EXPECT_EQ(b_output->Read(pos, 1000, [] {}).state, LiveOutput::ReadState::End);

  EXPECT_EQ(s.Cancel(a->ID), Scheduler::Cancelled::Stopping);
  ended = waitEnded(a->ID);
  EXPECT_EQ(ended->StatusCode, -1);
  EXPECT_EQ(ended->Stdout, "\nstarted\nbuild cancelled\n");
  EXPECT_TRUE(ended->Duration);

  EXPECT_EQ(s.Cancel(a->ID), Scheduler::Cancelled::AlreadyFinished);
  EXPECT_EQ(s.Cancel(b->ID), Scheduler::Cancelled::AlreadyFinished);
  EXPECT_EQ(s.Cancel(42), Scheduler::Cancelled::NotFound);
  // The output goes with the build's entry, a moment after the record ends.
  for (int i = 0; i < 500 && s.Output(a->ID); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.Output(a->ID), nullptr);
}

// A build is in the log a moment before the trigger submits it: a cancel or
// a reader in that moment still finds it.
TEST_F(SchedulerTest, CancelBeforeSubmitEndsTheBuildWhenSubmitted) {
  Scheduler s(ctx, limits(0));
  auto ticket = s.Reserve(Requester::Trusted);
  ASSERT_TRUE(ticket.ok());
  auto build = append("a");
  std::shared_ptr<LiveOutput> output = s.Output(build->ID);
  ASSERT_TRUE(output);
  EXPECT_EQ(s.Cancel(build->ID), Scheduler::Cancelled::Dequeued);
  s.Submit(std::move(ticket.value()), build);
  EXPECT_EQ(log.Get(build->ID)->Stdout, "\nbuild cancelled\n");
  EXPECT_EQ(runner.Started(), 0u);
  EXPECT_EQ(output->Size(), std::string("build cancelled\n").size());
}

TEST_F(SchedulerTest, ABuildPastItsTimeLimitIsStopped) {
  Scheduler::Limits l = limits(0);
  l.timeout = 200ms;
  l.timeout_text = "200ms";
  Scheduler s(ctx, l);
  auto a = submit(s, "a");
  auto ended = waitEnded(a->ID);
  EXPECT_EQ(ended->StatusCode, -1);
  EXPECT_EQ(ended->Stdout, "\nstarted\nbuild timed out after 200ms\n");
  // Measured from the run's own start, a little after the limit's.
  EXPECT_GE(*ended->Duration, 150ms);
}

TEST_F(SchedulerTest, ShutdownEndsEveryBuildAsInterrupted) {
  Scheduler s(ctx, limits(1));
  auto a = submit(s, "a"), b = submit(s, "b");
  runner.WaitStarted(1);
  auto late = s.Reserve(Requester::Trusted);
  ASSERT_TRUE(late.ok());
  s.Shutdown();
  const std::string line = "build interrupted: the server stopped before it finished\n";
  EXPECT_EQ(log.Get(a->ID)->Stdout, "\nstarted\n" + line);
  EXPECT_EQ(log.Get(b->ID)->Stdout, "\n" + line);
  EXPECT_EQ(log.Get(b->ID)->StatusCode, -1);
  EXPECT_FALSE(s.Reserve(Requester::Trusted).ok());
  // A build prepared while the server stopped ends at once.
  auto c = append("c");
  s.Submit(std::move(late.value()), c);
  EXPECT_EQ(log.Get(c->ID)->Stdout, "\n" + line);
  EXPECT_EQ(runner.Started(), 1u);
  s.Shutdown();
}

// Anonymous requesters wait in half the queue at most, builds being prepared
// included; trusted ones find room while the other half is free.
TEST_F(SchedulerTest, AnonymousRequestersFillHalfTheQueue) {
  Scheduler s(ctx, limits(1, 5));
  auto running = submit(s, "run");
  runner.WaitStarted(1);
  auto held = s.Reserve(Requester::Anonymous);  // being prepared
  ASSERT_TRUE(held.ok());
  constexpr auto A = Requester::Anonymous, T = Requester::Trusted;
  const struct Step {
    Requester who;
    bool accepted;
  } steps[] = {{A, true}, {A, false}, {T, true}, {T, true}, {A, false}, {T, true}, {T, false}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto ticket = s.Reserve(steps[i].who);
    EXPECT_EQ(ticket.ok(), steps[i].accepted);
    if (ticket.ok()) s.Submit(std::move(ticket.value()), append("b" + std::to_string(i)));
  }
  EXPECT_EQ(s.Queued().size(), 4u);
  // The held place given back frees one anonymous place.
  { auto dropped = std::move(held.value()); }
  EXPECT_TRUE(s.Reserve(A).ok());
  // A waiting build of main at a commit is found for a join.
  Build of_main;
  of_main.Branch = "main";
  of_main.BuildPath = data + "/build-main/fixture";
  of_main.Commit.emplace().Hash = "abc";
  auto ticket = s.Reserve(T);
  ASSERT_TRUE(ticket.ok());
  auto added = log.Append(std::move(of_main));
  ASSERT_TRUE(added.ok());
  s.Submit(std::move(ticket.value()), *added);
  EXPECT_EQ(s.QueuedAt("main", "abc"), (*added)->ID);
  EXPECT_EQ(s.QueuedAt("main", "abd"), std::nullopt);
  EXPECT_TRUE(s.AnyQueued("main"));
  EXPECT_EQ(s.QueuedAt("run", ""), std::nullopt) << "running, not waiting";
  s.Shutdown();
}

}  // namespace
}  // namespace kilnyard
