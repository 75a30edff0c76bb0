#include "runner/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "runner/process.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

// The mounts of a bwrap argument vector in order, as "op path", with
// "--perms" folded into the op that follows; and what follows "--".
struct Parsed {
  std::vector<std::string> mounts;
  std::vector<std::string> flags;
  std::vector<std::string> after;
};

Parsed parse(const std::vector<std::string>& argv) {
  Parsed p;
  size_t i = 1;
  for (; i < argv.size() && argv[i] != "--"; ++i) {
    const std::string& a = argv[i];
    if (a == "--perms") {
      ++i;
    } else if (a == "--tmpfs" || a == "--dir" || a == "--proc" || a == "--dev" || a == "--chdir") {
      p.mounts.push_back(a.substr(2) + " " + argv[++i]);
    } else if (a == "--bind" || a == "--ro-bind") {
      const std::string& from = argv[++i];
      const std::string& to = argv[++i];
      p.mounts.push_back(a.substr(2) + " " + (from == to ? to : from + ">" + to));
    } else if (a == "--setenv") {
      p.flags.push_back(argv[i + 1] + "=" + argv[i + 2]);
      i += 2;
    } else {
      p.flags.push_back(a);
    }
  }
  if (i < argv.size()) p.after.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
  return p;
}

// Where `entry` is in `list`, or -1.
long indexOf(const std::vector<std::string>& list, const std::string& entry) {
  auto it = std::find(list.begin(), list.end(), entry);
  return it == list.end() ? -1 : it - list.begin();
}

Sandbox sample() {
  Sandbox s;
  s.bwrap = "/usr/bin/bwrap";
  s.cache_dir = "/srv/ky/data/cache";
  s.hidden_dirs = {"/srv/ky/data", "/etc/ky"};
  s.hidden_files = {"/etc/ky/config.json", "/etc/ssl/ky.key"};
  return s;
}

TEST(SandboxArgv, HidesTheServerAndBindsTheCheckoutBack) {
  const std::string checkout = "/srv/ky/data/build-abc/repo";
  struct Case {
    std::string what;
    Sandbox sandbox;
    // In this order among the mounts.
    std::vector<std::string> mounts;
    std::vector<std::string> absent;
  } cases[] = {
      {"defaults",
       sample(),
       {"ro-bind /", "dev /dev", "proc /proc", "tmpfs /tmp", "tmpfs /srv/ky/data", "tmpfs /etc/ky",
        "ro-bind /dev/null>/etc/ssl/ky.key", "bind /srv/ky/data/cache",
        "dir /srv/ky/data/build-abc", "bind " + checkout, "chdir " + checkout},
       // The configuration's directory is hidden whole already.
       {"ro-bind /dev/null>/etc/ky/config.json"}},
      {"a configuration in / is hidden by itself",
       [] {
         Sandbox s = sample();
         s.hidden_dirs = {"/srv/ky/data", "/"};
         s.hidden_files = {"/config.json"};
         return s;
       }(),
       {"tmpfs /srv/ky/data", "ro-bind /dev/null>/config.json", "bind " + checkout},
       {"tmpfs /"}},
      {"a DataDir inside the configuration's directory, under /tmp",
       [] {
         Sandbox s = sample();
         s.cache_dir = "/tmp/t/data/cache";
         s.hidden_dirs = {"/tmp/t/data", "/tmp/t"};
         s.hidden_files = {"/tmp/t/config.json"};
         return s;
       }(),
       {"tmpfs /tmp", "tmpfs /tmp/t", "dir /tmp/t/data", "bind /tmp/t/data/cache"},
       {"tmpfs /tmp/t/data", "ro-bind /dev/null>/tmp/t/config.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p = parse(SandboxArgv(c.sandbox, checkout));
    long last = -1;
    for (const std::string& mount : c.mounts) {
      const long at = indexOf(p.mounts, mount);
      EXPECT_GT(at, last) << mount << " missing or out of order";
      last = std::max(last, at);
    }
    for (const std::string& mount : c.absent) EXPECT_EQ(indexOf(p.mounts, mount), -1) << mount;
    // Nothing writable but the checkout and the cache.
    for (const std::string& mount : p.mounts) {
      if (mount.starts_with("bind ") && mount != "bind /srv/ky/data/cache" &&
          mount != "bind " + checkout && mount != "bind " + c.sandbox.cache_dir) {
        ADD_FAILURE() << "writable: " << mount;
      }
    }
  }
}

TEST(SandboxArgv, NamespacesNetworkAndAccount) {
  struct Case {
    std::string what;
    bool network;
    bool account;
    std::vector<std::string> flags;
    std::vector<std::string> absent;
  } cases[] = {
      {"network on, server's own user",
       true,
       false,
       {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
        "KILNYARD_CACHE=/srv/ky/data/cache", "CCACHE_DIR=/srv/ky/data/cache/ccache",
        "XDG_CACHE_HOME=/srv/ky/data/cache/xdg"},
       {"--unshare-net", "HOME=/nonexistent"}},
      {"network off, build account", false, true, {"--unshare-net", "HOME=/nonexistent"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox s = sample();
    s.network = c.network;
    if (c.account) s.account = BuildAccount{65534, 65534, "nobody", "/nonexistent"};
    const std::vector<std::string> argv = SandboxArgv(s, "/srv/ky/data/build-abc/repo");
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), "/usr/bin/bwrap");
    Parsed p = parse(argv);
    for (const std::string& flag : c.flags) EXPECT_NE(indexOf(p.flags, flag), -1) << flag;
    for (const std::string& flag : c.absent) EXPECT_EQ(indexOf(p.flags, flag), -1) << flag;
    // The account is taken inside the sandbox, before the command.
    if (c.account) {
      ASSERT_FALSE(p.after.empty());
      EXPECT_EQ(p.after.front(), "setpriv");
      EXPECT_NE(indexOf(p.after, "--reuid=65534"), -1);
      EXPECT_NE(indexOf(p.after, "--bounding-set=-all"), -1);
      EXPECT_EQ(p.after.back(), "--");
    } else {
      EXPECT_TRUE(p.after.empty());
    }
  }
}

TEST(PrepareSandbox, NoneAndUnknownValues) {
  testing::TempDir dir;
  Config config = DefaultConfig();
  config.DataDir = dir.path() + "/data";
  config.ConfigPath = dir.path() + "/config.json";
  config.Sandbox = "none";
  auto none = PrepareSandbox(config);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(*none);
  config.Sandbox = "docker";
  auto unknown = PrepareSandbox(config);
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("\"bwrap\" or \"none\""), std::string::npos) << unknown.error();
  if (::geteuid() == 0) {
    config.Sandbox = "bwrap";
    config.BuildUser = "kilnyard-no-such-user";
    auto user = PrepareSandbox(config);
    ASSERT_FALSE(user.ok());
    EXPECT_NE(user.error().find("kilnyard-no-such-user"), std::string::npos) << user.error();
  }
}

// The sandbox for real, where this host lets it start: the command sees the
// hidden files empty, writes only its checkout, the cache and /tmp, and runs
// as the build account when the tests run as root.
TEST(SandboxRunner, RunsInsideTheSandbox) {
  testing::TempDir dir;
  Config config = DefaultConfig();
  config.DataDir = dir.path() + "/data";
  config.ConfigPath = dir.path() + "/etc/config.json";
  ASSERT_TRUE(MakeDirs(dir.path() + "/etc", 0700).ok());
  ASSERT_TRUE(WriteFile(config.ConfigPath, "config-secret", 0600).ok());
  auto sandbox = PrepareSandbox(config);
  if (!sandbox) GTEST_SKIP() << sandbox.error();
  ASSERT_TRUE(*sandbox);
  const std::string checkout = config.DataDir + "/build-x/repo";
  ASSERT_TRUE(MakeDirs(checkout, 0700).ok());
  ASSERT_TRUE(WriteFile(config.DataDir + "/db.json", "db-secret", 0600).ok());

  SandboxRunner runner(**sandbox, std::make_unique<LocalRunner>());
  Command command{{"sh", "-c",
                   "id -u; echo procs=$(ls /proc | grep -c '^[0-9]'); cat " + config.ConfigPath +
                       " " + config.DataDir + "/db.json; touch written " +
                       "\"$KILNYARD_CACHE/cached\" /tmp/private && echo wrote; touch " +
                       dir.path() + "/outside || echo refused"},
                  checkout,
                  {},
                  ""};
  StopSignal stop;
  std::string output;
  auto exit = runner.Run(
      command, [&](std::string_view chunk) { output.append(chunk); }, stop);
  ASSERT_TRUE(exit.ok()) << exit.error();
  EXPECT_TRUE(exit->Success()) << output;
  EXPECT_EQ(output.find("secret"), std::string::npos) << output;
  EXPECT_NE(output.find("wrote\n"), std::string::npos) << output;
  EXPECT_NE(output.find("refused\n"), std::string::npos) << output;
  EXPECT_TRUE(Exists(checkout + "/written"));
  EXPECT_TRUE(Exists(config.DataDir + "/cache/cached"));
  EXPECT_FALSE(Exists(dir.path() + "/outside"));
  // bwrap's init, its command and the few that the shell started.
  ASSERT_NE(output.find("procs="), std::string::npos) << output;
  EXPECT_LT(std::stoi(output.substr(output.find("procs=") + 6)), 6) << output;
  if (::geteuid() == 0) {
    EXPECT_EQ(output.substr(0, output.find('\n')), "65534") << output;
    struct stat st {};
    ASSERT_EQ(::stat((checkout + "/written").c_str(), &st), 0);
    // Written by the account, handed back to the server once the run ended.
    EXPECT_EQ(st.st_uid, 0u);
  }
}

}  // namespace
}  // namespace kilnyard
