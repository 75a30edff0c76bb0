// A repository behind HTTP Basic authentication, reached with credentials in
// the locator: the build works, and the secret shows up nowhere the server
// writes or answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "runner/process.h"
#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/tempdir.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

// The content of `path`, or "" when it cannot be read.
std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;

// tests/support/git_http_server.py serving the directory that holds the
// fixture's bare repository, for one user and password.
class GitHttpServer {
 public:
  GitHttpServer(const std::string& root, const std::string& user, const std::string& password)
      : m_out(root + "/git-http.out") {
    ProcessSpec job;
    job.argv = {"python3", testing::SourceDir() + "/tests/support/git_http_server.py", root, user,
                password};
    // Its first line (the port) alone on standard output; request logs apart.
    UniqueFd out_fd(::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    UniqueFd err_fd(
        ::open((m_out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    auto pid = StartProcess(job, out_fd.get(), err_fd.get());
    EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error());
    if (pid.ok()) m_pid = *pid;
    for (int i = 0; i < 200 && port == 0; ++i) {
      const std::string out = readOrEmpty(m_out);
      if (out.starts_with("listening on ")) port = std::stoi(out.substr(13));
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_NE(port, 0);
  }
  ~GitHttpServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    (void)WaitProcess(m_pid);
  }
  int port = 0;

 private:
  std::string m_out;
  pid_t m_pid = -1;
};

// Every regular file under `dir` that holds `needle`.
std::vector<std::string> filesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string text = readOrEmpty(it->path());
    if (text.find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

std::string base64(const std::string& in) {
  static constexpr char k_chars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += k_chars[(n >> 18) & 63];
    out += k_chars[(n >> 12) & 63];
    out += i + 1 < in.size() ? k_chars[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k_chars[n & 63] : '=';
  }
  return out;
}

class CredentialsE2ETest : public testing::FixtureRepoSuite {};

TEST_F(CredentialsE2ETest, SecretReachesGitOnly) {
  // make prints its whole environment into the build output.
  repo->Commit("env", {{"Makefile", testing::FixtureMakefile("env", "env", "@env")}}, "env");
  struct Case {
    std::string user, password, secret, userinfo, shown;
  } cases[] = {
      {"builder", "hunter2-s3cret", "hunter2-s3cret", "builder:hunter2-s3cret@", "builder:xxxxx@"},
      // A token as the user name, the form forges hand out.
      {"tok-9f8e7d6c5b4a3210", "", "tok-9f8e7d6c5b4a3210", "tok-9f8e7d6c5b4a3210@", "xxxxx@"},
  };
  // git as the server starts it: a wrapper first on PATH notes the
  // environment and the descriptors of every git command.
  testing::TempDir shim;
  const std::string real_git =
      std::string(testing::RunCommand({"sh", "-c", "command -v git"}).output);
  const std::string seen = shim.path() + "/seen";
  ASSERT_TRUE(WriteFile(shim.path() + "/git",
                        "#!/bin/sh\nenv >> " + seen + "\nls -l /proc/$$/fd >> " + seen + "\nexec " +
                            real_git.substr(0, real_git.find('\n')) + " \"$@\"\n",
                        0755));
  for (const Case& c : cases) {
    GitHttpServer git(DirName(repo->bare), c.user, c.password);
    BuildServerOptions options;
    options.env = {"PATH=" + shim.path() + ":" + std::getenv("PATH")};
    options.locator = "http://" + c.userinfo + "127.0.0.1:" + std::to_string(git.port) + "/" +
                      fs::path(repo->bare).filename().string();
    options.cleanup = false;
    BuildServer kiln(options);
    for (const std::string branch : {"main", "env"}) {
      auto reply = kiln.Get("/build?branch=" + branch + "&token=" + testing::k_build_server_token);
      ASSERT_EQ(reply.status, 202) << reply.body;
    }
    auto builds = kiln.WaitFinished(2);
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[0]->StatusCode, 0) << builds[0]->Stdout;
    EXPECT_EQ(builds[1]->StatusCode, 0) << builds[1]->Stdout;
    // The credentials did reach the repository's server.
    const std::string auth = readOrEmpty(DirName(repo->bare) + "/auth.log");
    EXPECT_NE(auth.find(base64(c.user + ":" + c.password)), std::string::npos) << auth;

    const std::string index = kiln.Get("/").body;
    EXPECT_NE(index.find("http://" + c.shown + "127.0.0.1:"), std::string::npos) << index;
    for (const std::string& needle : {c.secret, base64(c.user + ":" + c.password)}) {
      EXPECT_EQ(index.find(needle), std::string::npos);
      EXPECT_EQ(kiln.server->Stderr().find(needle), std::string::npos) << kiln.server->Stderr();
      EXPECT_EQ(kiln.server->Stdout().find(needle), std::string::npos);
      // db.json, its backups, the kept checkouts with their .git/config, the
      // artifacts.
      EXPECT_EQ(filesHolding(kiln.Data(), needle), std::vector<std::string>{}) << needle;
    }
    // make ran without the helper's variables.
    EXPECT_EQ(builds[1]->Stdout.find("KILNYARD_ASKPASS"), std::string::npos);
    EXPECT_NE(builds[1]->Stdout.find("PATH="), std::string::npos);
    // git was told where the answers are, and not what they are.
    const std::string git_saw = readOrEmpty(seen);
    EXPECT_NE(git_saw.find("KILNYARD_ASKPASS=3\n"), std::string::npos) << git_saw;
    EXPECT_NE(git_saw.find("memfd:kilnyard-askpass"), std::string::npos) << git_saw;
    EXPECT_EQ(git_saw.find(c.secret), std::string::npos) << git_saw;
    fs::remove(seen);
    // Nothing of it stays with the server once the clones are done.
    for (const auto& fd :
         fs::directory_iterator("/proc/" + std::to_string(kiln.server->pid()) + "/fd")) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(fd.path(), ec).string().find("kilnyard-askpass"),
                std::string::npos);
    }
    fs::remove(DirName(repo->bare) + "/auth.log");
  }
}

}  // namespace
}  // namespace kilnyard
