// Starting child programs without a shell: an argument vector, the server's
// environment, standard input from the null device (or a given descriptor), and standard output and
// standard error merged into one pipe that the caller reads as it fills.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kilnyard {

// Whether the child keeps the server's session or starts one of its own. A
// child in a session of its own has no controlling terminal, so a program
// that asks for a password on /dev/tty (ssh) fails instead of waiting.
enum class Session { Inherit, New };

// The number that ProcessSpec::pass_fd has in the child.
inline constexpr int k_passed_fd = 3;

struct ProcessSpec {
  // argv[0] is looked up in the child's PATH (from `env` when it sets one).
  std::vector<std::string> argv;
  // Working directory of the child; empty for the server's own.
  std::string cwd;
  // "NAME=value" entries that are added to, or replace, the server's
  // environment.
  std::vector<std::string> env;
  Session session = Session::Inherit;
  // When this descriptor becomes readable, the child (its whole process
  // group, with Session::New) gets SIGTERM, and SIGKILL `stop_grace` later.
  int stop_fd = -1;
  std::chrono::milliseconds stop_grace{10000};
  // When this descriptor becomes readable, the child (or its group) gets
  // SIGKILL at once.
  int kill_fd = -1;
  // A descriptor that the child gets as k_passed_fd, for a helper it starts
  // to read from; -1 for none. The child has no other beyond 0, 1 and 2.
  int pass_fd = -1;
  // A descriptor the child reads as its standard input; -1 for the null
  // device.
  int stdin_fd = -1;
  // Called on the calling thread with the child's process id as soon as it
  // started, before its output is read.
  std::function<void(pid_t)> on_start;
};

// How a child that started has ended.
struct ProcessExit {
  // The exit status, or -1 when a signal ended the child.
  int code = -1;
  // The signal that ended the child, or 0.
  int signal = 0;

  bool Success() const { return code == 0; }
};

// "exit status 2" or "signal: killed".
std::string DescribeExit(const ProcessExit& exit);

// Receives the child's output chunk by chunk, in the order it was written.
using OutputSink = std::function<void(std::string_view)>;

// Start `job` with standard output on `out_fd` and standard error on
// `err_fd` (they may be the same), and return the child's process id; the
// caller waits for it (WaitProcess). The error is returned when the program
// or working directory is missing.
Result<pid_t> StartProcess(const ProcessSpec& job, int out_fd, int err_fd);

// Wait for child `pid` to end.
Result<ProcessExit> WaitProcess(pid_t pid);

// Run `job` to its end, passing its output to `sink` on the calling thread.
// The error is returned when the program could not be started (missing
// program or working directory); a program that runs and fails is a
// ProcessExit. The child gets the default action for SIGPIPE whatever the
// server ignores, no signals blocked, and no descriptors beyond 0, 1 and 2
// (and k_passed_fd when the job passes one).
Result<ProcessExit> RunProcess(const ProcessSpec& job, const OutputSink& sink);

// The file that RunProcess would start for `program` with the server's
// environment, or nothing when PATH holds no executable file of that name.
std::optional<std::string> FindProgram(const std::string& program);

}  // namespace kilnyard
