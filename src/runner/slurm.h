// Running builds as Slurm jobs (SlurmRunner: srun, what its output says of
// the job, scancel on a stop), and the choice of runner from the
// configuration.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/process.h"
#include "runner/runner.h"
#include "runner/sandbox.h"
#include "store/config.h"
#include "util/result.h"

namespace kilnyard {

struct SlurmOptions {
  // srun options chosen by the operator ("--partition=builds"), one
  // argument each.
  std::vector<std::string> args;
  // "NAME=value" entries given to every command, before the command's own;
  // srun hands its whole environment on to the job.
  std::vector<std::string> env;
  // How long a cancelled job may take to end before srun itself is
  // signalled.
  std::chrono::milliseconds stop_grace{30000};
  // The sandbox make runs in on the node: srun … -- bwrap … -- make ….
  std::optional<Sandbox> sandbox;
};

// Runs make as a Slurm job: `srun --job-name=<name> --quiet [args…] -- make
// -C <dir> <targets…>`, started in `dir` with standard input from the null
// device. The result is make's exit status when make ran; -1, with a line
// that says why, when srun failed, the job was cancelled or the node could
// not enter the checkout. A stop cancels the job (scancel) and waits for
// srun to end.
class SlurmRunner final : public Runner {
 public:
  explicit SlurmRunner(SlurmOptions options) : m_options(std::move(options)) {}

  Result<ProcessExit> Run(const Command& command, const OutputSink& sink,
                          const StopSignal& stop) override;

 private:
  SlurmOptions m_options;
};

// How a job ended, told from srun's exit and its messages.
struct JobEnd {
  ProcessExit exit;
  // A line for the build's output when the status is not make's; empty
  // otherwise.
  std::string note;
};

// Reads srun's output as it passes (make's output and srun's and the node's
// messages, in one stream) for what it says about the job.
class SrunReport {
 public:
  void Feed(std::string_view chunk);
  // The outcome once srun has ended with `srun`.
  JobEnd End(const ProcessExit& srun);

 private:
  void line(std::string_view text);

  std::string m_line;  // the line being read, its end only when long
  std::optional<int> m_task_exit;
  bool m_task_signalled = false;
  bool m_cancelled = false;
  bool m_no_chdir = false;
};

// Whether `config` names a runner that can run here: the error, to end
// start-up with, for an unknown Runner and for "slurm" without srun on PATH.
Status CheckRunner(const Config& config);

// The runner that `config` asks for: LocalRunner for Runner "local",
// SlurmRunner with SlurmArgs for "slurm", either of them running make in
// `sandbox` when given. An error, to end start-up with, for any other Runner
// and for "slurm" without srun on PATH.
Result<std::unique_ptr<Runner>> MakeRunner(const Config& config,
                                           std::optional<Sandbox> sandbox = std::nullopt);

}  // namespace kilnyard
