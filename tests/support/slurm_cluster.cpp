/*
 * Runs a private one-node Slurm cluster as child processes of the test. The constructor calls
 * start(), which brings up munged, waits for its socket, writes slurm.conf, then starts slurmctld
 * and slurmd and polls sinfo until the node is idle. A step that fails leaves its reason in
 * m_failure, which the destructor reads to decide whether to empty the queue. Client commands find
 * the cluster through the SLURM_CONF entry from Env(), so m_conf has to be set before they run.
 */
#include "support/slurm_cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "runner/process.h"
#include "util/fs.h"

extern char** environ;

namespace kilnyard::testing {
namespace {

// Unavailable() looks up each of these on PATH, and start() dereferences FindProgram() for its
// daemons on the strength of that, so a newly started daemon belongs here too.
const char* const k_programs[] = {"munged", "slurmctld", "slurmd", "srun",
                                  "squeue", "scancel",   "sinfo"};

// Cuts the name at its first dot: "node1.example" gives "node1". Without a dot, find() returns
// npos and the whole name stays.
std::string shortHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  std::string host(name);
  return host.substr(0, host.find('.'));
}

// A file that cannot be opened reads as empty, so logs can be collected before a daemon has
// created them.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The last `n` bytes of `text`.
std::string tail(const std::string& text, size_t n = 3000) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// Start `argv` as a daemon in the foreground with its output in `log`.
// With `hide` set, the child first takes a mount namespace of its own and
// covers `hide` with an empty tmpfs there (when it may; otherwise it runs
// without).
pid_t startDaemon(std::vector<std::string> argv, const std::vector<std::string>& env_extra,
                  const std::string& log, const std::string& hide = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  // These point into the strings of argv and env, which must not change before execve(). They are
  // built before fork() because the child must not allocate.
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  // O_CLOEXEC drops these descriptors at execve(), while the copies that dup2() makes on 0, 1 and
  // 2 stay open.
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) return -1;
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on. A test that dies (a
    // timeout's SIGKILL) takes its daemons with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl() took effect would send no signal; the changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(1);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    setsid();
    if (!hide.empty()) {
      // Mounts are made private first, or the tmpfs could propagate back to the host's namespace
      // and hide the directory from the test as well.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("none", hide.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=755") != 0) {
        static const char k_msg[] = "test fixture: cannot hide the directory from slurmd\n";
        (void)!write(2, k_msg, sizeof k_msg - 1);
      }
    }
    // execve() does no PATH search, so argv[0] must be a path, as FindProgram() supplies.
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  close(out);
  close(in);
  return pid;
}

// Stop `pid` (SIGTERM, then SIGKILL after `grace`) and reap it.
void stopDaemon(pid_t& pid, std::chrono::milliseconds grace = 10000ms) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach, so a
  // daemon that never started must stop here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Set through the reference, so a second call for the same member does nothing.
  pid = -1;
}

// Does not block, but reaps a child that has ended, so a started daemon gives true only once;
// callers must act on the first true. A pid of -1 from a failed startDaemon() counts as exited.
bool exited(pid_t pid) {
  int status = 0;
  return pid <= 0 || waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::string SlurmCluster::Unavailable() {
  if (geteuid() != 0) {
    return "the Slurm tests start munged, slurmctld and slurmd, which needs root (as in CI)";
  }
  // Each name brings its own leading space, giving for example "not on PATH: munged sinfo (...)".
  std::string missing;
  for (const char* program : k_programs) {
    if (!FindProgram(program)) missing += std::string(" ") + program;
  }
  if (!missing.empty()) {
    return "not on PATH:" + missing + " (scripts/install-deps --test installs them)";
  }
  return "";
}

// An unavailable host only records the reason, so a test can skip. A failed start() also records a
// test failure, and the destructor still stops the daemons that did start.
SlurmCluster::SlurmCluster() {
  if (!Unavailable().empty()) {
    m_failure = Unavailable();
    return;
  }
  if (!start()) ADD_FAILURE() << m_failure;
}

std::vector<std::string> SlurmCluster::Env() const { return {"SLURM_CONF=" + m_conf}; }

CommandResult SlurmCluster::Client(const std::vector<std::string>& argv) const {
  return RunCommand(argv, m_dir.path(), Env());
}

std::vector<std::string> SlurmCluster::Jobs(const std::string& name) const {
  // Without --noheader the column title would be read as a job id.
  CommandResult r = Client({"squeue", "--noheader", "--all", "--name=" + name, "--format=%i"});
  std::vector<std::string> ids;
  std::istringstream lines(r.output);
  std::string id;
  while (lines >> id) ids.push_back(id);
  return ids;
}

bool SlurmCluster::WaitNoJobs(const std::string& name, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The queue is read before the clock, so even a zero timeout looks once.
  while (!Jobs(name).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

bool SlurmCluster::start() {
  const std::string dir = m_dir.path();
  // munged refuses a socket in a directory that other users cannot reach.
  if (chmod(dir.c_str(), 0755) != 0) {
    m_failure = "chmod " + dir;
    return false;
  }
  // /hidden must exist before slurmd starts, since it is the mount point for the tmpfs.
  for (const char* sub : {"/munge", "/state", "/spool", "/hidden"})
    mkdir((dir + sub).c_str(), 0755);
  const std::string socket = dir + "/munge/socket";
  std::string key(1024, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(key.data(), 1024);
  if (!WriteFile(dir + "/munge/munge.key", key, 0400)) {
    m_failure = "cannot write the munge key";
    return false;
  }
  // --foreground keeps munged in the process that startDaemon() forked, so m_munged stays the pid
  // to poll and stop. -D does the same for slurmctld and slurmd.
  m_munged =
      startDaemon({*FindProgram("munged"), "--foreground", "--socket=" + socket,
                   "--key-file=" + dir + "/munge/munge.key", "--log-file=" + dir + "/munge/log",
                   "--pid-file=" + dir + "/munge/pid", "--seed-file=" + dir + "/munge/seed"},
                  {}, dir + "/munged.out");
  const auto munge_deadline = std::chrono::steady_clock::now() + 10s;
  // Both Slurm daemons authenticate through this socket, so they wait for it. An early exit of
  // munged ends the wait before the deadline.
  while (!Exists(socket)) {
    if (std::chrono::steady_clock::now() > munge_deadline || exited(m_munged)) {
      m_failure = "munged did not start:\n" + readWhole(dir + "/munged.out") +
                  readWhole(dir + "/munge/log");
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }

  // SlurmctldHost, NodeName, the partition and slurmd's -N must all agree on this name.
  const std::string host = shortHostname();
  // hardware_concurrency() may return 0 when the count is unknown, and the node needs at least one
  // CPU.
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  m_conf = dir + "/slurm.conf";
  // Accounting storage is none, so no slurmdbd is needed; proctrack/linuxproc and task/none do
  // without cgroups.
  std::ostringstream conf;
  conf << "ClusterName=kilnyardtest\n"
       << "SlurmctldHost=" << host << "(127.0.0.1)\n"
       << "SlurmctldPort=" << FreePort() << "\n"
       << "SlurmdPort=" << FreePort() << "\n"
       << "AuthType=auth/munge\nCredType=cred/munge\n"
       << "AuthInfo=socket=" << socket << "\n"
       << "SlurmUser=root\nSlurmdUser=root\n"
       << "StateSaveLocation=" << dir << "/state\n"
       << "SlurmdSpoolDir=" << dir << "/spool\n"
       << "SlurmctldPidFile=" << dir << "/slurmctld.pid\n"
       << "SlurmdPidFile=" << dir << "/slurmd.pid\n"
       << "SlurmctldLogFile=" << dir << "/slurmctld.log\n"
       << "SlurmdLogFile=" << dir << "/slurmd.log\n"
       << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\n"
       << "SchedulerType=sched/builtin\nSelectType=select/cons_tres\n"
       << "SelectTypeParameters=CR_Core\nReturnToService=2\nMpiDefault=none\n"
       << "JobCompType=jobcomp/none\nAccountingStorageType=accounting_storage/none\n"
       << "JobAcctGatherType=jobacct_gather/none\nSwitchType=switch/none\n"
       // A cancelled job's processes get SIGKILL this long after SIGTERM.
       << "KillWait=5\n"
       << "NodeName=" << host << " NodeAddr=127.0.0.1 CPUs=" << cpus << " State=UNKNOWN\n"
       << "PartitionName=test Nodes=" << host << " Default=YES MaxTime=INFINITE State=UP\n";
  if (!WriteFile(m_conf, conf.str(), 0644)) {
    m_failure = "cannot write " + m_conf;
    return false;
  }
  m_slurmctld =
      startDaemon({*FindProgram("slurmctld"), "-D", "-f", m_conf}, Env(), dir + "/slurmctld.out");
  // Only slurmd gets the hidden directory: the jobs it launches inherit its mount namespace, while
  // slurmctld and the test keep the normal view.
  m_slurmd = startDaemon({*FindProgram("slurmd"), "-D", "-f", m_conf, "-N", host}, Env(),
                         dir + "/slurmd.out", HiddenDir());
  if (!waitNodeIdle(30s)) {
    m_failure = "the Slurm node did not come up:\n" + logs();
    return false;
  }
  return true;
}

bool SlurmCluster::waitNodeIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(m_slurmctld) || exited(m_slurmd)) return false;
    CommandResult r = Client({"sinfo", "--noheader", "--format=%T"});
    // sinfo fails until the controller answers, which just means another round. The prefix test
    // allows for the trailing newline.
    if (r.status == 0 && r.output.starts_with("idle")) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::string SlurmCluster::logs() const {
  std::string out;
  for (const char* name : {"/slurmctld.out", "/slurmctld.log", "/slurmd.out", "/slurmd.log"}) {
    out += std::string("--- ") + name + "\n" + tail(readWhole(m_dir.path() + name)) + "\n";
  }
  return out;
}

SlurmCluster::~SlurmCluster() {
  // Skipped when startup failed, as there may be no controller to answer.
  if (m_slurmctld > 0 && m_failure.empty()) {
    // Jobs outlive slurmd: cancel them while the controller can still do it.
    Client({"scancel", "--user=root"});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      CommandResult r = Client({"squeue", "--noheader", "--all"});
      // A failing squeue also ends the wait, since the queue can no longer be watched.
      if (r.status != 0 || r.output.empty()) break;
      std::this_thread::sleep_for(100ms);
    }
  }
  // munged goes last because the other two authenticate through it.
  stopDaemon(m_slurmd);
  stopDaemon(m_slurmctld);
  stopDaemon(m_munged);
}

}  // namespace kilnyard::testing
