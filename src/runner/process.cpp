#include "runner/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>

#include "util/fs.h"

extern char** environ;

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

Result<ProcessExit> RunProcess(const ProcessSpec& job, const OutputSink& sink) {
  if (job.argv.empty() || job.argv[0].empty()) return Error{"start: no program given"};
  const std::string& program = job.argv[0];
  // posix_spawn reports a missing directory and a missing program alike;
  // name the directory when it is the one missing.
  if (!job.cwd.empty()) {
    struct stat st {};
    if (::stat(job.cwd.c_str(), &st) != 0) return SysError("chdir", job.cwd, errno);
    if (!S_ISDIR(st.st_mode)) return SysError("chdir", job.cwd, ENOTDIR);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe for", program, errno);

  SpawnSetup setup;
  // Output first: if the server's own 0, 1 or 2 were closed, the pipe may sit
  // on one of them, and opening /dev/null must not replace it before the dup.
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (!job.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, job.cwd.c_str());
  // Sockets and files of the server opened without close-on-exec must not
  // outlive it in a long build.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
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

  pid_t pid = -1;
  int spawned =
      posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, c_args.data(), c_env.data());
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return SysError("start", program, spawned);
  }

  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait for", program, errno);
  }
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

}  // namespace kilnyard
