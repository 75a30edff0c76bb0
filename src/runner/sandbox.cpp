#include "runner/sandbox.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "runner/process.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;

// Whether `path` lies below one of the directories that `sandbox` hides,
// other than the one at `skip` and `path` itself (all clean and absolute).
bool belowHiddenDir(const std::string& path, const Sandbox& sandbox, size_t skip) {
  for (size_t i = 0; i < sandbox.hidden_dirs.size(); ++i) {
    const std::string& dir = sandbox.hidden_dirs[i];
    // "/" is never hidden whole.
    if (i == skip || dir == "/" || dir == path) continue;
    if (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/') return true;
  }
  return false;
}

// `path` made absolute against the server's directory, with links resolved
// where they exist: bwrap mounts at the path as the kernel resolves it.
Result<std::string> resolved(const std::string& path) {
  std::error_code ec;
  const fs::path whole = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return SysError("resolve", path, ec.value());
  return CleanPath(whole.string());
}

Result<BuildAccount> lookUpAccount(const std::string& name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  const int err = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
  if (found == nullptr) {
    return Error{"BuildUser \"" + name +
                 "\": " + (err != 0 ? SysError("look up", name, err).message : "no such user")};
  }
  return BuildAccount{entry.pw_uid, entry.pw_gid, entry.pw_name, entry.pw_dir};
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// `dir` and everything in it owned by `uid` and `gid`; links are not
// followed.
Status chownTree(const std::string& dir, uid_t uid, gid_t gid) {
  if (::lchown(dir.c_str(), uid, gid) != 0) return SysError("chown", dir, errno);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string path = it->path().string();
    if (::lchown(path.c_str(), uid, gid) != 0) return SysError("chown", path, errno);
  }
  if (ec) return SysError("chown", dir, ec.value());
  return Ok();
}

}  // namespace

std::vector<std::string> SandboxArgv(const Sandbox& sandbox, const std::string& checkout) {
  std::vector<std::string> argv;
  // PID 1 of the new namespace is bwrap's: when make ends, it ends, and the
  // kernel kills whatever the build left behind; it ends with the server too.
  argv.insert(argv.end(), {sandbox.bwrap, "--die-with-parent", "--unshare-pid", "--unshare-ipc",
                           "--unshare-uts"});
  if (!sandbox.network) argv.push_back("--unshare-net");
  argv.insert(argv.end(), {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--perms",
                           "1777", "--tmpfs", "/tmp"});
  // bwrap makes missing mount points for root alone: the directories on the
  // way down from an empty one are made first, open to the build account.
  std::vector<std::string> empty_dirs = {"/tmp"};
  std::vector<std::string> made = empty_dirs;
  auto makeWayTo = [&](const std::string& target) {
    for (size_t slash = target.find('/', 1); slash != std::string::npos;
         slash = target.find('/', slash + 1)) {
      const std::string step = target.substr(0, slash);
      const bool inside_empty = std::any_of(empty_dirs.begin(), empty_dirs.end(), [&](auto& dir) {
        return step.size() > dir.size() && step.starts_with(dir) && step[dir.size()] == '/';
      });
      if (inside_empty && std::find(made.begin(), made.end(), step) == made.end()) {
        argv.insert(argv.end(), {"--perms", "0755", "--dir", step});
        made.push_back(step);
      }
    }
  };
  // Mounts apply in order: the empty directories first, then the files
  // (those inside a hidden directory are hidden already), then what the
  // build may write, bound back on top.
  for (size_t i = 0; i < sandbox.hidden_dirs.size(); ++i) {
    const std::string& dir = sandbox.hidden_dirs[i];
    if (dir == "/" || belowHiddenDir(dir, sandbox, i)) continue;
    makeWayTo(dir);
    argv.insert(argv.end(), {"--perms", "0755", "--tmpfs", dir});
    empty_dirs.push_back(dir);
    made.push_back(dir);
  }
  for (const std::string& file : sandbox.hidden_files) {
    if (belowHiddenDir(file, sandbox, sandbox.hidden_dirs.size())) continue;
    makeWayTo(file);
    argv.insert(argv.end(), {"--ro-bind", "/dev/null", file});
  }
  for (const std::string& writable : {sandbox.cache_dir, checkout}) {
    makeWayTo(writable);
    argv.insert(argv.end(), {"--bind", writable, writable});
  }
  argv.insert(argv.end(), {"--chdir", checkout});
  // Compiler caches and the like keep their work across builds there.
  argv.insert(argv.end(), {"--setenv", "KILNYARD_CACHE", sandbox.cache_dir, "--setenv",
                           "XDG_CACHE_HOME", JoinPath(sandbox.cache_dir, "xdg"), "--setenv",
                           "CCACHE_DIR", JoinPath(sandbox.cache_dir, "ccache")});
  if (sandbox.account) {
    // The server's HOME is root's, which the account cannot read (git then
    // stops on its configuration).
    argv.insert(argv.end(), {"--setenv", "HOME", sandbox.account->home, "--setenv", "USER",
                             sandbox.account->name, "--setenv", "LOGNAME", sandbox.account->name});
  }
  argv.push_back("--");
  if (sandbox.account) {
    // bwrap is not setuid: as root it mounts with root's rights (DataDir and
    // the work directories are closed to others) and has no --uid without a
    // user namespace, in which the build would still be root to the file
    // system. So the account is taken inside, with every capability gone.
    const BuildAccount& account = *sandbox.account;
    argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(account.uid),
                             "--regid=" + std::to_string(account.gid), "--clear-groups",
                             "--bounding-set=-all", "--no-new-privs", "--"});
  }
  return argv;
}

Result<std::optional<Sandbox>> PrepareSandbox(const Config& config) {
  if (config.Sandbox == "none") return std::optional<Sandbox>();
  if (config.Sandbox != "bwrap") {
    return Error{"unknown value: use \"bwrap\" or \"none\""};
  }
  Sandbox sandbox;
  std::optional<std::string> bwrap = FindProgram("bwrap");
  if (!bwrap) {
    return Error{
        "bwrap not found on PATH (install the Debian package bubblewrap, or set Sandbox to "
        "\"none\")"};
  }
  sandbox.bwrap = *bwrap;
  sandbox.network = config.SandboxNetwork;
  if (::geteuid() == 0) {
    auto account = lookUpAccount(config.BuildUser);
    if (!account) return Error{account.error()};
    // BuildUser "root" keeps the server's rights, in the sandbox all the same.
    if (account->uid != 0) sandbox.account = std::move(*account);
  }

  if (config.DataDir.empty()) return Error{"DataDir is empty"};
  auto data_dir = resolved(config.DataDir);
  if (!data_dir) return Error{data_dir.error()};
  sandbox.hidden_dirs.push_back(*data_dir);
  sandbox.cache_dir = JoinPath(*data_dir, "cache");
  if (Status made = MakeDirs(*data_dir, 0776); !made) return Error{made.error()};
  if (Status made = MakeDirs(sandbox.cache_dir, 0755); !made) return Error{made.error()};
  if (sandbox.account &&
      ::lchown(sandbox.cache_dir.c_str(), sandbox.account->uid, sandbox.account->gid) != 0) {
    return SysError("chown", sandbox.cache_dir, errno);
  }

  // The configuration's directory holds the file and the script templates;
  // a configuration in / is hidden file by file.
  auto config_path = resolved(config.ConfigPath);
  if (!config_path) return Error{config_path.error()};
  sandbox.hidden_dirs.push_back(DirName(*config_path));
  for (const std::string& file : {config.ConfigPath, config.TLSCert, config.TLSKey}) {
    if (file.empty() || !Exists(file)) continue;
    auto path = resolved(file);
    if (!path) return Error{path.error()};
    sandbox.hidden_files.push_back(*path);
  }

  // Namespaces may be refused (a container without user namespaces, a
  // seccomp policy): better said now than by every build.
  ProcessSpec probe;
  probe.argv = SandboxArgv(sandbox, sandbox.cache_dir);
  // The account must also reach the checkouts by their paths, through the
  // directories above DataDir.
  probe.argv.insert(probe.argv.end(), {"test", "-w", sandbox.cache_dir});
  probe.session = Session::New;
  std::string output;
  auto exit = RunProcess(probe, [&output](std::string_view chunk) {
    if (output.size() < 4096) output.append(chunk);
  });
  if (exit && exit->code == 1 && output.empty()) {
    return Error{"builds cannot write " + sandbox.cache_dir +
                 (sandbox.account ? ": BuildUser " + sandbox.account->name +
                                        " must be able to enter every directory above DataDir"
                                  : std::string())};
  }
  if (!exit || !exit->Success()) {
    const std::string said = exit ? trimmed(output) : exit.error();
    return Error{"the sandbox does not start on this host (" +
                 (said.empty() ? DescribeExit(*exit) : said) +
                 "); set Sandbox to \"none\" to build without it"};
  }
  return std::optional<Sandbox>(std::move(sandbox));
}

Status PrepareCheckout(const Sandbox& sandbox, const std::string& checkout) {
  if (!sandbox.account) return Ok();
  return chownTree(checkout, sandbox.account->uid, sandbox.account->gid);
}

Status ReturnCheckout(const Sandbox& sandbox, const std::string& checkout) {
  if (!sandbox.account) return Ok();
  return chownTree(checkout, ::geteuid(), ::getegid());
}

Result<ProcessExit> SandboxRunner::Run(const Command& command, const OutputSink& sink,
                                       const StopSignal& stop) {
  if (command.dir.empty()) return Error{"the sandbox needs the checkout's directory"};
  auto checkout = resolved(command.dir);
  if (!checkout) return Error{checkout.error()};
  if (Status given = PrepareCheckout(m_sandbox, *checkout); !given) return Error{given.error()};
  Command inside = command;
  inside.dir = *checkout;
  inside.argv = SandboxArgv(m_sandbox, *checkout);
  inside.argv.insert(inside.argv.end(), command.argv.begin(), command.argv.end());
  auto exit = m_inner->Run(inside, sink, stop);
  if (Status returned = ReturnCheckout(m_sandbox, *checkout); !returned) {
    return Error{returned.error()};
  }
  return exit;
}

}  // namespace kilnyard
