// The Slurm runner: what srun's output says of a job, the choice of runner,
// and, on a one-node cluster started by the test, stopping a job and a
// checkout the node cannot see.
#include "runner/slurm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "support/slurm_cluster.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::SlurmCluster;
using testing::TempDir;

ProcessExit exited(int code) { return ProcessExit{code, 0}; }

// srun's exit status alone is ambiguous, so its text decides. Status 1 beside "task 0: Exited with
// exit code 1" is make's own and stays 1 without a note, while status 1 beside "Unable to allocate
// resources" means make never ran and becomes -1 with a note.
TEST(SrunReport, TellsMakesStatusFromSrunsOwnFailures) {
  struct Case {
    const char* what;
    std::string output;  // srun's output, make's included
    ProcessExit srun;
    int code;    // the outcome's exit status
    int signal;  // and signal
    bool note;   // whether a line explains it
  };
  const Case cases[] = {
      {"make succeeded", "building\n", exited(0), 0, 0, false},
      {"make failed",
       "make: *** [Makefile:2: x] Error 3\nsrun: error: n1: task 0: Exited with exit code 2\n",
       exited(2), 2, 0, false},
      {"make failed with exit status 1, as srun does itself",
       "srun: error: n1: task 0: Exited with exit code 1\n", exited(1), 1, 0, false},
      {"srun's message after make's unfinished last line",
       "no newline heresrun: error: n1: task 0: Exited with exit code 4\n", exited(4), 4, 0, false},
      {"no such partition",
       "srun: error: Unable to allocate resources: Invalid partition name specified\n", exited(1),
       -1, 0, true},
      {"unknown option", "srun: unrecognized option '--bogus'\n", exited(255), -1, 0, true},
      {"make killed", "srun: error: n1: task 0: Killed\n", exited(137), -1, 9, false},
      {"cancelled by an administrator",
       "slurmstepd-n1: error: *** STEP 7.0 ON n1 CANCELLED AT 2024-05-06T10:00:00 ***\n"
       "srun: error: n1: task 0: Terminated\n",
       exited(143), -1, 0, true},
      {"checkout not visible from the node",
       "slurmstepd-n1: error: couldn't chdir to `/data/b/x': No such file or directory: going "
       "to /tmp instead\nmake: *** /data/b/x: No such file or directory.  Stop.\n"
       "srun: error: n1: task 0: Exited with exit code 2\n",
       exited(2), -1, 0, true},
      {"srun itself killed", "", ProcessExit{-1, 9}, -1, 9, true},
  };
  for (const Case& c : cases) {
    // Whole, and a byte at a time: a message split between reads counts.
    for (size_t step : {c.output.size() + 1, size_t{1}}) {
      SrunReport report;
      // A step of size() + 1 hands the whole output over in one Feed, a step of 1 makes one Feed
      // for each byte. Empty output makes no Feed at all, so End then has only the exit to go by,
      // as in the last case.
      for (size_t i = 0; i < c.output.size(); i += step) {
        report.Feed(std::string_view(c.output).substr(i, step));
      }
      JobEnd end = report.End(c.srun);
      EXPECT_EQ(end.exit.code, c.code) << c.what;
      EXPECT_EQ(end.exit.signal, c.signal) << c.what;
      // Checked both ways: a missing explanation fails, and so does a note on a plain failure of
      // make, which explains itself.
      EXPECT_EQ(!end.note.empty(), c.note) << c.what << ": " << end.note;
    }
  }
}

TEST(MakeRunner, RefusesAnUnknownRunner) {
  Config config = DefaultConfig();
  EXPECT_TRUE(MakeRunner(config).ok());
  config.Runner = "kubernetes";
  auto runner = MakeRunner(config);
  ASSERT_FALSE(runner.ok());
  // The message has to quote the configured name, so that a mistyped setting can be found from the
  // error alone.
  EXPECT_NE(runner.error().find("\"kubernetes\""), std::string::npos) << runner.error();
}

class SlurmRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body and returns before the two pointers are set, so the
    // tests can use them without a null check.
    if (std::string why = SlurmCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    cluster = std::make_unique<SlurmCluster>();
    ASSERT_EQ(cluster->Failure(), "");
    SlurmOptions options;
    options.env = cluster->Env();
    options.stop_grace = 20s;
    runner = std::make_unique<SlurmRunner>(options);
  }

  // A checkout in `dir` whose target runs `recipe`.
  static std::string checkout(const std::string& dir, const std::string& recipe) {
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The tab before the
    // recipe is needed, since make would not take the line as a recipe without it.
    EXPECT_TRUE(WriteFile(dir + "/Makefile", "kilnyard-artifacts:\n\t" + recipe + "\n", 0644));
    return dir;
  }

  // Members are destroyed in reverse order, so the runner, which was given the cluster's
  // environment, goes before the cluster.
  std::unique_ptr<SlurmCluster> cluster;
  std::unique_ptr<SlurmRunner> runner;
};

TEST_F(SlurmRunnerTest, StopCancelsTheJob) {
  TempDir work;
  Command make{{"make", "kilnyard-artifacts"},
               checkout(work.path(), "@echo started; sleep 120"),
               {},
               "kilnyard-stop-test"};
  StopSignal stop;
  std::string output;
  // Run blocks until the job has ended, so it gets its own thread. The lambda holds make, output
  // and stop by reference; they are declared before the future, whose destructor waits for the
  // thread, so they outlive it even when an ASSERT leaves the test early.
  auto ran = std::async(std::launch::async, [&] {
    return runner->Run(
        make, [&](std::string_view chunk) { output.append(chunk); }, stop);
  });
  // Running: the job is in the queue under its name.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop ends on either condition, and the assertion after it tells a queued job from a
  // timeout. Without this wait the stop could come before the job exists, which is the case of the
  // next test.
  while (cluster->Jobs(make.name).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(cluster->Jobs(make.name).size(), 1u);
  stop.Request("stopped by the test");
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
  auto exit = ran.get();
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_FALSE(exit->Success());
  EXPECT_EQ(exit->code, -1);
  // The output can be read without a lock, as get() has returned and the thread that appended to
  // it is done. The recipe's @ keeps make from echoing the command, so "started" comes from the
  // recipe having run.
  EXPECT_NE(output.find("started"), std::string::npos) << output;
  EXPECT_NE(output.find("cancelled"), std::string::npos) << output;
  EXPECT_TRUE(cluster->WaitNoJobs(make.name)) << cluster->Client({"squeue"}).output;
}

TEST_F(SlurmRunnerTest, StopBeforeTheJobStartsLeavesNoJob) {
  TempDir work;
  Command make{{"make", "kilnyard-artifacts"},
               checkout(work.path(), "@sleep 120"),
               {},
               "kilnyard-early-stop"};
  StopSignal stop;
  stop.Request("stopped by the test");
  // The stop is already requested when Run is called. That still counts as a run that ended
  // without success, not as an error of the runner, hence ok() together with !Success().
  auto exit = runner->Run(make, {}, stop);
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_FALSE(exit->Success());
  EXPECT_TRUE(cluster->WaitNoJobs(make.name));
}

TEST_F(SlurmRunnerTest, CheckoutTheNodeCannotSeeIsReportedAsSuch) {
  const std::string hidden = cluster->HiddenDir() + "/checkout";
  ASSERT_TRUE(std::filesystem::create_directory(hidden));
  checkout(hidden, "@echo should not run here");
  // slurmd has a mount namespace of its own where the host allows it.
  testing::CommandResult probe = cluster->Client({"srun", "--quiet", "--", "ls", hidden});
  // If ls run as a job lists the Makefile, the node sees the directory and the failure under test
  // cannot arise.
  if (probe.output.find("Makefile") != std::string::npos) {
    GTEST_SKIP() << "this host cannot hide a directory from the node";
  }
  std::string output;
  auto exit = runner->Run(
      {{"make", "kilnyard-artifacts"}, hidden, {}, "kilnyard-hidden"},
      [&](std::string_view chunk) { output.append(chunk); }, StopSignal());
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_EQ(exit->code, -1) << output;
  EXPECT_NE(output.find("kilnyard: the Slurm job could not enter the checkout"), std::string::npos)
      << output;
  // Slurm falls back to another directory when it cannot enter the one asked for, so the test also
  // makes sure that the recipe was not run from anywhere.
  EXPECT_EQ(output.find("should not run here"), std::string::npos) << output;
}

}  // namespace
}  // namespace kilnyard
