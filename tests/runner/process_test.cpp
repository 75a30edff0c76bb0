#include "runner/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "runner/runner.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

struct Outcome {
  Result<ProcessExit> exit;
  std::string output;
};

Outcome run(const ProcessSpec& job) {
  std::string output;
  auto exit = RunProcess(job, [&](std::string_view chunk) { output.append(chunk); });
  return {std::move(exit), std::move(output)};
}

ProcessSpec shell(const std::string& script) {
  ProcessSpec job;
  job.argv = {"sh", "-c", script};
  return job;
}

TEST(RunProcessTest, ExitStatusAndMergedOutput) {
  struct Case {
    std::string script;
    int code;
    int signal;
    std::string output;
    std::string described;
  } cases[] = {
      {"echo out; echo err >&2; echo out2", 0, 0, "out\nerr\nout2\n", "exit status 0"},
      {"echo failing; exit 2", 2, 0, "failing\n", "exit status 2"},
      {"echo bye; kill -TERM $$", -1, SIGTERM, "bye\n", "signal: terminated"},
      // Standard input is the null device: cat ends at once.
      {"cat; echo done", 0, 0, "done\n", "exit status 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Outcome r = run(shell(c.script));
    ASSERT_TRUE(r.exit.ok()) << r.exit.error();
    EXPECT_EQ(r.exit->code, c.code);
    EXPECT_EQ(r.exit->signal, c.signal);
    EXPECT_EQ(r.exit->Success(), c.code == 0);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(DescribeExit(*r.exit), c.described);
  }
}

TEST(RunProcessTest, StartFailuresAreErrors) {
  ProcessSpec missing;
  missing.argv = {"kilnyard-no-such-program"};
  Outcome r = run(missing);
  ASSERT_FALSE(r.exit.ok());
  EXPECT_EQ(r.exit.error(), "start kilnyard-no-such-program: no such file or directory");

  ProcessSpec bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent/kilnyard-dir";
  r = run(bad_dir);
  ASSERT_FALSE(r.exit.ok());
  EXPECT_EQ(r.exit.error(), "chdir /nonexistent/kilnyard-dir: no such file or directory");

  ProcessSpec empty;
  EXPECT_FALSE(run(empty).exit.ok());
}

TEST(RunProcessTest, WorkingDirectoryAndEnvironment) {
  testing::TempDir dir;
  ProcessSpec job = shell("pwd; echo \"$KILNYARD_PROBE\"; echo \"${HOME:+home-kept}\"");
  job.cwd = dir.path();
  job.env = {"KILNYARD_PROBE=replaced"};
  ::setenv("KILNYARD_PROBE", "original", 1);
  Outcome r = run(job);
  ::unsetenv("KILNYARD_PROBE");
  ASSERT_TRUE(r.exit.ok());
  std::string expected_home = std::getenv("HOME") ? "home-kept" : "";
  EXPECT_EQ(r.output, dir.path() + "\nreplaced\n" + expected_home + "\n");
}

// The server ignores SIGPIPE; a child must get the default action back, or a
// pipeline such as "yes | head -1" in a Makefile would never end cleanly.
TEST(RunProcessTest, ChildGetsDefaultSigpipe) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  Outcome r = run(shell("yes | head -n 1"));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(r.exit.ok());
  EXPECT_EQ(r.output, "y\n");
}

TEST(RunProcessTest, ChildInheritsOnlyStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  Outcome r = run(shell("ls /proc/$$/fd"));
  ::close(leaked);
  ASSERT_TRUE(r.exit.ok());
  EXPECT_EQ(r.output.find(std::to_string(leaked) + "\n"), std::string::npos) << r.output;
}

// A passed descriptor arrives as k_passed_fd whatever its number in the
// server (one of 0, 1 or 2 included), and nothing else comes with it.
TEST(RunProcessTest, PassedDescriptorArrivesAsThree) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "answer", 6), 6);
  ::close(fds[1]);
  ProcessSpec job = shell("ls /proc/self/fd | wc -l; cat <&3");
  job.pass_fd = fds[0];
  Outcome r = run(job);
  ::close(fds[0]);
  ::close(leaked);
  ASSERT_TRUE(r.exit.ok()) << r.exit.error();
  // 0, 1, 2, 3 and the directory that ls reads.
  EXPECT_EQ(r.output, "5\nanswer") << r.output;
}

// A child in a session of its own leads it: it has no controlling terminal
// on which a credential prompt could wait.
TEST(RunProcessTest, NewSessionMakesTheChildItsLeader) {
  // Fields of /proc/PID/stat: pid (comm) state ppid pgrp session ...
  const std::string script =
      "read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; "
      "[ \"$sid\" = \"$$\" ] && echo leader || echo member";
  for (Session session : {Session::New, Session::Inherit}) {
    ProcessSpec job = shell(script);
    job.session = session;
    Outcome r = run(job);
    ASSERT_TRUE(r.exit.ok());
    EXPECT_EQ(r.output, session == Session::New ? "leader\n" : "member\n");
  }
}

// Whether process `pid` is gone or a zombie within a few seconds (whoever
// adopted it reaps it in its own time).
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat.ok()) return true;
    const size_t paren = stat->rfind(')');
    if (paren != std::string::npos && stat->substr(paren + 2, 1) == "Z") return true;
    ::usleep(10'000);
  }
  return false;
}

// A stop reaches the whole process group: the grandchild that the shell left
// behind ends too, and a child that ignores SIGTERM gets SIGKILL after the
// grace period.
TEST(LocalRunnerTest, StopEndsTheWholeGroup) {
  testing::TempDir dir;
  const std::string pid_file = dir.path() + "/grandchild.pid";
  struct Case {
    std::string script;
    int signal;
  } cases[] = {
      {"sleep 300 & echo $! > " + pid_file + "; echo started; wait", SIGTERM},
      {"trap '' TERM; sleep 300 & echo $! > " + pid_file + "; echo started; wait", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    StopSignal stop;
    ProcessSpec job = shell(c.script);
    job.session = Session::New;
    job.stop_fd = stop.fd();
    job.stop_grace = std::chrono::milliseconds(200);
    std::string output;
    auto exit = RunProcess(job, [&](std::string_view chunk) {
      output.append(chunk);
      if (output.find("started") != std::string::npos) stop.Request("stopped by the test");
    });
    ASSERT_TRUE(exit.ok()) << exit.error();
    EXPECT_EQ(exit->signal, c.signal);
    EXPECT_TRUE(stop.Requested());
    auto pid = ReadFile(pid_file);
    ASSERT_TRUE(pid.ok());
    EXPECT_TRUE(endsSoon(std::stoi(*pid))) << "grandchild still running";
  }
}

// A PATH given to the child is the one its program is looked up in.
TEST(LocalRunnerTest, ProgramIsFoundInTheChildsPath) {
  testing::TempDir empty;
  LocalRunner runner({"PATH=" + empty.path()});
  const StopSignal stop;
  auto exit = runner.Run(Command{{"make", "--version"}, empty.path(), {}, {}}, nullptr, stop);
  ASSERT_FALSE(exit.ok());
  EXPECT_EQ(exit.error(), "start make: no such file or directory");
}

}  // namespace
}  // namespace kilnyard
