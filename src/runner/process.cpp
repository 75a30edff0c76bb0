#include "runner/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <optional>

#include "util/fd.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

// The server's environment with `extra` entries added or replacing those of
// the same name.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& x : extra) {
      if (nameOf(x) == nameOf(entry)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `program` found in the directories of `path_var` as execvp would, or
// `program` itself when it names a path or is found nowhere (spawning it then
// fails with the right error).
std::string findProgram(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  while (true) {
    const size_t colon = path.find(':');
    // An empty entry is the working directory.
    const std::string_view dir =
        colon == 0 || path.empty() ? std::string_view(".") : path.substr(0, colon);
    std::string candidate(dir);
    candidate.push_back('/');
    candidate.append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return program;
    path.remove_prefix(colon + 1);
  }
}

// Signal the child, or its whole group when it leads one of its own.
void signalChild(pid_t pid, Session session, int sig) {
  ::kill(session == Session::New ? -pid : pid, sig);
}

// Carries out stop requests on a running child: SIGTERM when the stop
// descriptor fires, SIGKILL after the grace period or when the kill
// descriptor fires.
class ChildStopper {
 public:
  ChildStopper(const ProcessSpec& job, pid_t pid) : m_job(job), m_pid(pid) {}

  // Fill `pfds` (room for two) with the descriptors still worth watching;
  // returns how many.
  nfds_t Watch(pollfd* pfds) const {
    nfds_t n = 0;
    if (m_job.stop_fd >= 0 && !m_stop_sent) pfds[n++] = {m_job.stop_fd, POLLIN, 0};
    if (m_job.kill_fd >= 0 && !m_killed) pfds[n++] = {m_job.kill_fd, POLLIN, 0};
    return n;
  }

  // Milliseconds until the grace period ends, or -1 when none runs.
  int Timeout() const {
    if (!m_stop_sent || m_killed) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_kill_at - Clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  }

  // After a poll of the `count` descriptors that Watch gave.
  void Act(const pollfd* pfds, nfds_t count) {
    for (nfds_t i = 0; i < count; ++i) {
      if (pfds[i].revents == 0) continue;
      if (pfds[i].fd == m_job.stop_fd && !m_stop_sent) {
        signalChild(m_pid, m_job.session, SIGTERM);
        m_kill_at = Clock::now() + m_job.stop_grace;
        m_stop_sent = true;
      } else if (pfds[i].fd == m_job.kill_fd) {
        m_kill_at = Clock::now();
        m_stop_sent = true;
      }
    }
    if (m_stop_sent && !m_killed && Clock::now() >= m_kill_at) {
      signalChild(m_pid, m_job.session, SIGKILL);
      m_killed = true;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  const ProcessSpec& m_job;
  const pid_t m_pid;
  // A plain time and a flag rather than an optional: g++ 12 sees the
  // optional's value as maybe uninitialised.
  Clock::time_point m_kill_at{};
  bool m_stop_sent = false;
  bool m_killed = false;
};

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The spawn attributes and file actions, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

std::string DescribeExit(const ProcessExit& exit) {
  if (exit.signal != 0) {
    std::string name = strsignal(exit.signal);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  return "exit status " + std::to_string(exit.code);
}

Result<pid_t> StartProcess(const ProcessSpec& job, int out_fd, int err_fd) {
  if (job.argv.empty() || job.argv[0].empty()) return Error{"start: no program given"};
  const std::string& program = job.argv[0];
  // posix_spawn reports a missing directory and a missing program alike;
  // name the directory when it is the one missing.
  if (!job.cwd.empty()) {
    struct stat st {};
    if (::stat(job.cwd.c_str(), &st) != 0) return SysError("chdir", job.cwd, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("chdir", job.cwd, ENOTDIR);
  }

  SpawnSetup setup;
  // Output first: if the server's own 0, 1 or 2 were closed, the pipe may sit
  // on one of them, and opening /dev/null must not replace it before the dup.
  posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
  // Moved above the low numbers first, like the passed descriptor below.
  UniqueFd input;
  if (job.stdin_fd >= 0) {
    input = UniqueFd(::fcntl(job.stdin_fd, F_DUPFD_CLOEXEC, 10));
    if (!input.valid()) return SysError("pass standard input to", program, errno);
    posix_spawn_file_actions_adddup2(&setup.actions, input.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!job.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, job.cwd.c_str());
  // A passed descriptor with a low number (the server's own 0, 1 or 2 were
  // closed) would be overwritten by the dups above before its own.
  UniqueFd passed;
  if (job.pass_fd >= 0) {
    passed = UniqueFd(::fcntl(job.pass_fd, F_DUPFD_CLOEXEC, 10));
    if (!passed.valid()) return SysError("pass a descriptor to", program, errno);
    posix_spawn_file_actions_adddup2(&setup.actions, passed.get(), k_passed_fd);
  }
  // Sockets and files of the server opened without close-on-exec must not
  // outlive it in a long build.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, passed.valid() ? k_passed_fd + 1 : 3);

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (job.session == Session::New) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> args = job.argv;
  std::vector<std::string> env = childEnvironment(job.env);
  std::vector<char*> c_args = cStrings(args);
  std::vector<char*> c_env = cStrings(env);

  const std::string path = findProgram(program, env);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, c_args.data(), c_env.data());
  if (spawned != 0) return SysError("start", program, spawned);
  return pid;
}

namespace {

// How a child ended, from waitpid's status.
ProcessExit exitOf(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

}  // namespace

Result<ProcessExit> WaitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait for", "process " + std::to_string(pid), errno);
  }
  return exitOf(status);
}

Result<ProcessExit> RunProcess(const ProcessSpec& job, const OutputSink& sink) {
  const std::string program = job.argv.empty() ? std::string() : job.argv[0];
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe for", program, errno);
  auto started = StartProcess(job, fds[1], fds[1]);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return Error{started.error()};
  }
  const pid_t pid = *started;
  if (job.on_start) job.on_start(pid);

  ChildStopper stopper(job, pid);
  char buf[65536];
  for (;;) {
    pollfd pfds[3] = {{fds[0], POLLIN, 0}};
    const nfds_t count = 1 + stopper.Watch(pfds + 1);
    const int ready = ::poll(pfds, count, stopper.Timeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    stopper.Act(pfds + 1, count - 1);
    if (pfds[0].revents == 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  // The output is closed, but the child may live on (it closed its output,
  // or handed it on): stop requests still apply while we wait for it.
  int status = 0;
  const bool stoppable = job.stop_fd >= 0 || job.kill_fd >= 0;
  const int exit_fd = stoppable ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, stoppable ? WNOHANG : 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      if (exit_fd >= 0) ::close(exit_fd);
      return SysError("wait for", program, errno);
    }
    if (done < 0) continue;
    pollfd pfds[3];
    const nfds_t count = stopper.Watch(pfds);
    pfds[count] = {exit_fd, POLLIN, 0};
    // Without a descriptor for the child's end, look again now and then.
    int timeout = stopper.Timeout();
    if (exit_fd < 0) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
    if (::poll(pfds, count + (exit_fd >= 0 ? 1 : 0), timeout) > 0) stopper.Act(pfds, count);
    stopper.Act(pfds, 0);
  }
  if (exit_fd >= 0) ::close(exit_fd);
  return exitOf(status);
}

std::optional<std::string> FindProgram(const std::string& program) {
  if (program.empty()) return std::nullopt;
  const std::string path = findProgram(program, childEnvironment({}));
  if (path.find('/') == std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return path;
}

}  // namespace kilnyard
