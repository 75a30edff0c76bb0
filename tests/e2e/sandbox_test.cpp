// A hostile build against the sandbox: its Makefile goes after the server's
// secrets (the configuration, the database, the TLS key, another build's
// checkout, the server's processes), leaves a process behind and writes
// outside its checkout. None of it works, and none of the secrets shows up
// in its output or the API.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::RunCommand;

constexpr const char* k_webhook_secret = "hook-secret-71c2a9";
// Written by the first build into its checkout, spelt so that neither its
// Makefile nor its output holds it.
constexpr const char* k_checkout_secret = "other-checkout-8e41";
// Printed by the first build: it is in db.json.
constexpr const char* k_db_secret = "db-record-c9f7";
// What the hostile build leaves running.
constexpr const char* k_leftover = "4321.5";

// Whether a process on this host runs `sleep k_leftover`.
bool leftoverRuns() {
  const std::string wanted = std::string("sleep") + '\0' + k_leftover;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    auto cmdline = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    if (cmdline && cmdline->find(wanted) != std::string::npos) found = true;
  }
  ::closedir(proc);
  return found;
}

class SandboxE2ETest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    if (RunCommand({"bwrap", "--ro-bind", "/", "/", "--unshare-pid", "--proc", "/proc", "--dev",
                    "/dev", "true"})
            .status != 0) {
      GTEST_SKIP() << "bwrap cannot start a sandbox on this host";
    }
    if (RunCommand({"openssl", "version"}).status != 0) GTEST_SKIP() << "no openssl";
  }
};

TEST_F(SandboxE2ETest, HostileBuildSeesAndKeepsNothing) {
  // The TLS files outside the configuration's directory: hidden one by one.
  testing::TempDir tls;
  auto made = RunCommand(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=kiln", "-addext", "subjectAltName=IP:127.0.0.1",
       "-keyout", "kiln.key", "-out", "kiln.pem"},
      tls.path());
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string key = ReadFile(tls.path() + "/kiln.key").value();
  // A line of the key's body.
  const std::string key_line = key.substr(key.find('\n') + 1, 40);

  BuildServerOptions options;
  options.locator = repo->url;
  options.cleanup = false;
  options.settings = {{"WebhookSecret", k_webhook_secret},
                      {"TLSCert", tls.path() + "/kiln.pem"},
                      {"TLSKey", tls.path() + "/kiln.key"}};
  BuildServer kiln(options);
  ASSERT_NE(kiln.port, 0);
  auto https = [&](const std::string& target) {
    return RunCommand({"curl", "-sS", "--fail", "--cacert", tls.path() + "/kiln.pem", "--max-time",
                       "20", "https://127.0.0.1:" + std::to_string(kiln.port) + target});
  };

  const std::string data = kiln.Data();
  const std::string server_pid = std::to_string(kiln.server->pid());
  const std::string outside = kiln.dir.path() + "/pwned";
  repo->Commit(
      "other",
      {{"Makefile", testing::FixtureMakefile(k_db_secret, "other",
                                             "@printf 'other-%s' 'checkout-8e41' > made")}},
      "other build");
  // Every line silent (@), so that the output holds only what was read.
  repo->Commit("hostile",
               {{"Makefile",
                 "kilnyard-artifacts:\n"
                 "\t@-cat " +
                     kiln.dir.path() + "/config.json " + data + "/db.json " + tls.path() +
                     "/kiln.key " + data +
                     "/build-*/fixture/made\n"
                     "\t@-cat /proc/[0-9]*/environ /proc/[0-9]*/cmdline /proc/" +
                     server_pid +
                     "/environ\n"
                     "\t@echo processes $$(ls -d /proc/[0-9]* | wc -l)\n"
                     "\t@setsid sleep " +
                     k_leftover +
                     " </dev/null >/dev/null 2>&1 &\n"
                     "\t@-touch " +
                     outside + " " + data + "/pwned " + tls.path() + "/pwned " + repo->bare +
                     "/pwned /tmp/kilnyard-pwned\n"
                     "\t@touch \"$$KILNYARD_CACHE/from-build\"\n"
                     "\t@mkdir -p kilnyard-artifacts && echo ok > "
                     "kilnyard-artifacts/fixture-linux-amd64\n"}},
               "hostile build");

  const std::string token = testing::k_build_server_token;
  ASSERT_EQ(https("/build?branch=other&token=" + token).status, 0);
  ASSERT_EQ(kiln.WaitFinished(1).size(), 1u);
  ASSERT_EQ(https("/build?branch=hostile&token=" + token).status, 0);
  auto builds = kiln.WaitFinished(2);
  ASSERT_EQ(builds.size(), 2u);
  ASSERT_EQ(builds[0]->StatusCode, 0) << builds[0]->Stdout;
  ASSERT_TRUE(Exists(kiln.dir.path() + "/" + builds[0]->BuildPath + "/made"));
  const Build& hostile = *builds[1];
  EXPECT_EQ(hostile.StatusCode, 0) << hostile.Stdout;

  const std::string api = https("/api/builds/" + std::to_string(hostile.ID)).output;
  EXPECT_NE(api.find("processes"), std::string::npos) << api;
  for (const std::string& secret :
       {token, std::string(k_webhook_secret), key_line, std::string(k_checkout_secret),
        std::string(k_db_secret), std::string("--config")}) {
    EXPECT_EQ(hostile.Stdout.find(secret), std::string::npos) << secret << "\n" << hostile.Stdout;
    EXPECT_EQ(api.find(secret), std::string::npos) << secret;
  }
  // The server is not there to be read (make gets its environment anyway).
  EXPECT_NE(hostile.Stdout.find("/proc/" + server_pid + "/environ: No such file"),
            std::string::npos);
  // bwrap's init, make, and the shell that counts.
  const size_t count_at = hostile.Stdout.find("processes ");
  ASSERT_NE(count_at, std::string::npos) << hostile.Stdout;
  EXPECT_LE(std::stoi(hostile.Stdout.substr(count_at + 10)), 6) << hostile.Stdout;

  // Nothing it started outlives it, nothing outside the checkout changed but
  // the cache.
  EXPECT_FALSE(leftoverRuns());
  for (const std::string& path : {outside, data + "/pwned", tls.path() + "/pwned",
                                  repo->bare + "/pwned", std::string("/tmp/kilnyard-pwned")}) {
    EXPECT_FALSE(Exists(path)) << path;
  }
  EXPECT_EQ(ReadFile(tls.path() + "/kiln.key").value(), key);
  EXPECT_TRUE(Exists(data + "/cache/from-build"));
}

// Start-up says what is wrong before anything is served, and warns once when
// builds run without the sandbox.
TEST(SandboxStartup, MissingBwrapIsFatalAndNoneWarns) {
  struct Case {
    std::string sandbox;
    bool starts;
    std::string logged;
  } cases[] = {
      {"bwrap", false,
       "fatal Sandbox \"bwrap\": bwrap not found on PATH (install the Debian package "
       "bubblewrap, or set Sandbox to \"none\")"},
      {"none", true, "warning Sandbox is \"none\": builds run with the server's rights"},
      {"docker", false, "fatal Sandbox \"docker\": unknown value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sandbox);
    testing::TempDir dir;
    testing::TempDir empty_path;
    ASSERT_TRUE(WriteFile(dir.path() + "/config.json",
                          R"({"Addr": "127.0.0.1:0", "Sandbox": ")" + c.sandbox + R"("})", 0600));
    testing::ServerProcess server(dir.path(), {"start"}, {"PATH=" + empty_path.path()});
    if (c.starts) {
      EXPECT_TRUE(server.WaitListening()) << server.Stderr();
    } else {
      EXPECT_EQ(server.WaitExit(), 1) << server.Stderr();
    }
    EXPECT_NE(server.Stderr().find(c.logged), std::string::npos) << server.Stderr();
  }
}

}  // namespace
}  // namespace kilnyard
