#include "runner/slurm.h"

#include <poll.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "util/fs.h"
#include "util/log.h"

namespace kilnyard {
namespace {

using Clock = std::chrono::steady_clock;

// A long line is kept by its end, where srun puts its message when make's
// last line had no newline.
constexpr size_t k_line_kept = 4096;

// How often a stopped job is looked for again while srun lives on.
constexpr std::chrono::milliseconds k_cancel_retry{500};

// Whichever of `a` and `b` is requested first: 0 or 1; -1 when `timeout`
// passes first (a negative timeout waits without end).
int waitFirst(const StopSignal& a, const StopSignal& b, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (a.Requested()) return 0;
    if (b.Requested()) return 1;
    pollfd pfds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    // Without descriptors, look again now and then.
    int wait = (a.fd() < 0 || b.fd() < 0) ? 100 : -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return -1;
      wait = wait < 0 ? static_cast<int>(left.count())
                      : std::min(wait, static_cast<int>(left.count()));
    }
    ::poll(pfds, 2, wait);
  }
}

// The output of a short Slurm command (squeue, scancel), or its error.
Result<std::string> query(const SlurmOptions& options, std::vector<std::string> argv) {
  ProcessSpec command;
  command.argv = std::move(argv);
  command.env = options.env;
  std::string out;
  auto exit = RunProcess(command, [&out](std::string_view chunk) {
    if (out.size() < 65536) out.append(chunk);
  });
  if (!exit) return Error{exit.error()};
  if (!exit->Success()) return Error{command.argv[0] + ": " + DescribeExit(*exit) + ": " + out};
  return out;
}

// The id of the job named `name` that srun `srun_pid` asked for. srun leads
// a session of its own, so its process id is the job's allocating session:
// a job of the same name from another server (or an earlier run) is not
// taken for it.
std::optional<std::string> findJob(const SlurmOptions& options, const std::string& name,
                                   pid_t srun_pid) {
  auto out = query(options,
                   {"squeue", "--noheader", "--all", "--name=" + name, "--Format=JobID,AllocSID"});
  if (!out) return std::nullopt;
  std::istringstream lines(*out);
  std::string line;
  const std::string sid = std::to_string(srun_pid);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, alloc_sid;
    if (fields >> id >> alloc_sid && alloc_sid == sid) return id;
  }
  return std::nullopt;
}

void cancelJob(const SlurmOptions& options, const std::string& name, pid_t srun_pid) {
  if (srun_pid <= 0) return;
  if (auto id = findJob(options, name, srun_pid)) {
    (void)query(options, {"scancel", *id});
  }
}

// On a stop: cancel the job until srun ends (`done`), looking again while it
// has none yet; after the grace period, stop srun itself (`escalate`).
void cancelOnStop(const SlurmOptions& options, const std::string& name,
                  const std::atomic<pid_t>& srun_pid, const StopSignal& stop,
                  const StopSignal& done, StopSignal& escalate) {
  if (waitFirst(stop, done, std::chrono::milliseconds(-1)) != 0) return;
  const auto deadline = Clock::now() + options.stop_grace;
  bool escalated = false;
  for (;;) {
    cancelJob(options, name, srun_pid.load());
    if (!escalated && Clock::now() >= deadline) {
      escalate.Request("the Slurm job did not end after scancel");
      escalated = true;
    }
    if (waitFirst(done, done, k_cancel_retry) == 0) return;
  }
}

// The canceller thread's body: nothing escapes it.
void cancelOnStopThread(const SlurmOptions& options, const std::string& name,
                        const std::atomic<pid_t>& srun_pid, const StopSignal& stop,
                        const StopSignal& done, StopSignal& escalate) noexcept {
  try {
    cancelOnStop(options, name, srun_pid, stop, done, escalate);
  } catch (const std::exception& e) {
    LogError(std::string("cancelling Slurm job ") + name + ": " + e.what());
    escalate.Request("the Slurm job could not be cancelled");
  }
}

// The thread that cancels the job on a stop while srun runs; ended and
// joined on every way out of Run.
class Canceller {
 public:
  Canceller(const SlurmOptions& options, const std::string& name,
            const std::atomic<pid_t>& srun_pid, const StopSignal& stop, StopSignal& escalate)
      : m_options(options),
        m_name(name),
        m_srun_pid(srun_pid),
        m_stop(stop),
        m_escalate(escalate) {}
  ~Canceller() { Finish(); }
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  Status Start() {
    try {
      m_thread = std::thread(cancelOnStopThread, std::cref(m_options), std::cref(m_name),
                             std::cref(m_srun_pid), std::cref(m_stop), std::cref(m_done),
                             std::ref(m_escalate));
    } catch (const std::system_error& e) {
      return Error{std::string("start the Slurm job's canceller: ") + e.what()};
    }
    return Ok();
  }
  // Once srun has ended.
  void Finish() {
    m_done.Request("srun ended");
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  const SlurmOptions& m_options;
  const std::string& m_name;
  const std::atomic<pid_t>& m_srun_pid;
  const StopSignal& m_stop;
  StopSignal& m_escalate;
  StopSignal m_done;
  std::thread m_thread;
};

}  // namespace

void SrunReport::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    m_line.append(chunk.substr(0, nl));
    if (m_line.size() > 2 * k_line_kept) m_line.erase(0, m_line.size() - k_line_kept);
    if (nl == std::string_view::npos) return;
    line(m_line);
    m_line.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void SrunReport::line(std::string_view text) {
  // slurmstepd's messages: the node could not enter srun's directory (it
  // goes on in /tmp; said before make runs, so at the start of a line), or
  // the job was cancelled (scancel, time limit, node failure, preemption;
  // possibly after make's unfinished last line).
  if (text.starts_with("slurmstepd") && text.find("couldn't chdir to") != std::string_view::npos) {
    m_no_chdir = true;
  }
  const size_t stepd = text.find("slurmstepd");
  if (stepd != std::string_view::npos && text.find("*** ", stepd) != std::string_view::npos &&
      text.find(" CANCELLED AT ", stepd) != std::string_view::npos) {
    m_cancelled = true;
  }
  // srun's word on a task that ran: "srun: error: <node>: task 0: Exited
  // with exit code 2", or a signal's description. It follows make's last
  // output, on the same line when that had no newline.
  constexpr std::string_view k_srun_error = "srun: error: ";
  const size_t at = text.rfind(k_srun_error);
  if (at == std::string_view::npos) return;
  const std::string_view rest = text.substr(at + k_srun_error.size());
  const size_t task = rest.find(": task");
  if (task == std::string_view::npos) return;
  const size_t colon = rest.find(": ", task + 2);
  if (colon == std::string_view::npos) return;
  const std::string_view what = rest.substr(colon + 2);
  constexpr std::string_view k_exited = "Exited with exit code ";
  if (what.starts_with(k_exited)) {
    int code = 0;
    const std::string_view digits = what.substr(k_exited.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), code).ec == std::errc()) {
      m_task_exit = std::max(code, m_task_exit.value_or(code));
    }
  } else {
    m_task_signalled = true;
  }
}

JobEnd SrunReport::End(const ProcessExit& srun) {
  if (!m_line.empty()) line(m_line);
  m_line.clear();
  JobEnd end;
  end.exit.code = -1;
  if (m_no_chdir) {
    end.note =
        "the Slurm job could not enter the checkout: DataDir must be on storage that the "
        "compute nodes share at the same path";
  } else if (m_cancelled) {
    end.note = "the Slurm job was cancelled";
  } else if (srun.signal != 0) {
    end.exit = srun;
    end.note = "srun was stopped (" + DescribeExit(srun) + ")";
  } else if (srun.code == 0) {
    end.exit.code = 0;
  } else if (m_task_exit) {
    end.exit.code = *m_task_exit;
  } else if (m_task_signalled && srun.code > 128) {
    // srun exits with 128 and the number of the signal that ended the task.
    end.exit.signal = srun.code - 128;
  } else {
    end.note = "srun failed (" + DescribeExit(srun) + ") before make reported a status";
  }
  return end;
}

Result<ProcessExit> SlurmRunner::Run(const Command& command, const OutputSink& sink,
                                     const StopSignal& stop) {
  // make -C, not srun --chdir: a node that cannot enter the directory runs
  // srun's command in /tmp instead, where make would find another Makefile.
  if (command.argv.empty() || command.argv[0] != "make") {
    return Error{"the Slurm runner runs make only"};
  }
  if (command.dir.empty()) return Error{"the Slurm runner needs the checkout's directory"};
  // The job starts in the directory it is given, not in the server's: a
  // relative DataDir is made whole here.
  std::error_code ec;
  const std::string dir = std::filesystem::absolute(command.dir, ec).lexically_normal();
  if (ec) return SysError("resolve", command.dir, ec.value());
  const std::string name = command.name.empty() ? "kilnyard" : command.name;

  ProcessSpec srun;
  srun.argv = {"srun", "--job-name=" + name, "--quiet"};
  srun.argv.insert(srun.argv.end(), m_options.args.begin(), m_options.args.end());
  srun.argv.push_back("--");
  if (m_options.sandbox) {
    if (Status given = PrepareCheckout(*m_options.sandbox, dir); !given) {
      return Error{given.error()};
    }
    const std::vector<std::string> inside = SandboxArgv(*m_options.sandbox, dir);
    srun.argv.insert(srun.argv.end(), inside.begin(), inside.end());
  }
  srun.argv.insert(srun.argv.end(), {"make", "-C", dir});
  srun.argv.insert(srun.argv.end(), command.argv.begin() + 1, command.argv.end());
  // srun's directory is where the job starts: a node that cannot enter the
  // checkout says so before make runs.
  srun.cwd = dir;
  srun.env = m_options.env;
  srun.env.insert(srun.env.end(), command.env.begin(), command.env.end());
  // A session of its own: srun's process id names the job's session, and a
  // signal reaches srun and nothing of the server.
  srun.session = Session::New;
  StopSignal escalate;
  srun.stop_fd = escalate.fd();
  // A hastened stop kills srun at once; its job is cancelled after.
  srun.kill_fd = stop.urgent_fd();
  std::atomic<pid_t> srun_pid{0};
  srun.on_start = [&srun_pid](pid_t pid) { srun_pid = pid; };

  SrunReport report;
  char last = '\n';
  auto pass = [&](std::string_view chunk) {
    report.Feed(chunk);
    if (!chunk.empty()) last = chunk.back();
    if (sink) sink(chunk);
  };

  Canceller canceller(m_options, name, srun_pid, stop, escalate);
  if (Status started = canceller.Start(); !started) return Error{started.error()};
  auto ended = RunProcess(srun, pass);
  canceller.Finish();
  if (m_options.sandbox) {
    if (Status returned = ReturnCheckout(*m_options.sandbox, dir); !returned) {
      return Error{returned.error()};
    }
  }

  if (!ended) return Error{ended.error()};
  // srun gone before its job (stopped, or killed by someone): the job must
  // not stay behind in the queue.
  if (stop.Requested() || ended->signal != 0) cancelJob(m_options, name, srun_pid.load());

  JobEnd end = report.End(*ended);
  if (!end.note.empty() && sink) {
    sink((last == '\n' ? "kilnyard: " : "\nkilnyard: ") + end.note + "\n");
  }
  return end.exit;
}

Status CheckRunner(const Config& config) {
  if (config.Runner == "local") return Ok();
  if (config.Runner != "slurm") {
    return Error{"unknown Runner \"" + config.Runner + "\": use \"local\" or \"slurm\""};
  }
  if (!FindProgram("srun")) {
    return Error{
        "Runner is \"slurm\" but srun is not on PATH: install the Slurm client commands "
        "(Debian package slurm-client) or set Runner to \"local\""};
  }
  return Ok();
}

Result<std::unique_ptr<Runner>> MakeRunner(const Config& config, std::optional<Sandbox> sandbox) {
  if (Status ok = CheckRunner(config); !ok) return Error{ok.error()};
  if (config.Runner == "local") {
    std::unique_ptr<Runner> local = std::make_unique<LocalRunner>();
    if (!sandbox) return local;
    return std::unique_ptr<Runner>(
        std::make_unique<SandboxRunner>(std::move(*sandbox), std::move(local)));
  }
  SlurmOptions options;
  options.args = config.SlurmArgs;
  options.sandbox = std::move(sandbox);
  return std::unique_ptr<Runner>(std::make_unique<SlurmRunner>(std::move(options)));
}

}  // namespace kilnyard
