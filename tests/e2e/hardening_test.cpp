// The server under an anonymous client's abuse: a full disk, a flood of
// triggers whose clones hang, and request values made to forge log lines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "store/build_log.h"
#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

// The content of `path`, or "" when it cannot be read.
std::string readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string();
}

using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::HttpReply;
using testing::RunCommand;

class HardeningE2ETest : public testing::FixtureRepoSuite {};

BuildServerOptions from(const std::string& locator) {
  BuildServerOptions options;
  options.locator = locator;
  return options;
}

// Set the largest file the server may write (its soft limit, from outside;
// the hard limit stays, so that the soft one can go up again).
void limitFileSize(pid_t pid, const std::string& bytes) {
  auto set = RunCommand({"prlimit", "--pid", std::to_string(pid), "--fsize=" + bytes + ":"});
  ASSERT_EQ(set.status, 0) << set.output;
}

TEST_F(HardeningE2ETest, FailedSaveIsAnsweredAndUndoneAndTheServerGoesOn) {
  // A build whose output makes db.json larger than the limit set below.
  repo->Commit(
      "loud",
      {{"noise.txt", std::string(size_t{64} * 1024, 'n')},
       {"Makefile", "kilnyard-artifacts:\n\t@cat noise.txt\n\tmkdir -p kilnyard-artifacts\n"}},
      "loud output");
  BuildServer kiln(from(repo->url));
  ASSERT_EQ(
      kiln.Get("/build?branch=loud&token=" + std::string(testing::k_build_server_token)).status,
      202);
  ASSERT_EQ(kiln.WaitFinished(1).size(), 1u);
  const std::string before = readOrEmpty(kiln.Data() + "/db.json");
  ASSERT_GT(before.size(), 64u * 1024);

  // The disk is "full" for anything larger than 32 KiB.
  limitFileSize(kiln.server->pid(), "32768");
  HttpReply refused = kiln.Get("/build?branch=main");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "unable to save build log\n");
  EXPECT_EQ(readOrEmpty(kiln.Data() + "/db.json"), before);
  EXPECT_EQ(kiln.Get("/").status, 200);
  EXPECT_NE(kiln.Get("/build/1").status, 200) << "the undone build is not shown";
  EXPECT_TRUE(kiln.WaitNoWorkDirs());

  // Room again: the next trigger gets the ID the failed one would have had.
  limitFileSize(kiln.server->pid(), "unlimited");
  EXPECT_EQ(kiln.Get("/build?branch=main").status, 202);
  auto builds = kiln.WaitFinished(2);
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[1]->ID, 1);
  EXPECT_EQ(builds[1]->Branch, "main");
  EXPECT_EQ(builds[1]->StatusCode, 0);
}

// A TCP port that takes connections into its backlog and never answers: a
// clone from it hangs until the port is closed.
class SilentPort {
 public:
  SilentPort() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(m_fd, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  ~SilentPort() { Close(); }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int port() const { return m_port; }

 private:
  int m_fd = -1;
  int m_port = 0;
};

TEST_F(HardeningE2ETest, TriggersBeyondWhatCanBePreparedAreTurnedAway) {
  SilentPort silent;
  // The preparation pool's waiting room is as large as the queue, or 16:
  // a small queue keeps the flood that overfills it small.
  BuildServerOptions options =
      from("http://127.0.0.1:" + std::to_string(silent.port()) + "/repo.git");
  options.settings = {{"MaxQueued", 10}};
  BuildServer kiln(options);
  constexpr int k_triggers = 30;
  std::vector<std::future<HttpReply>> replies;
  replies.reserve(k_triggers);
  for (int i = 0; i < k_triggers; ++i) {
    replies.push_back(
        std::async(std::launch::async, [&kiln] { return kiln.Get("/build?branch=main"); }));
  }
  // Those that find no room are answered at once, while the others hang.
  int busy = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<bool> done(k_triggers, false);
  while (busy < 5 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < k_triggers; ++i) {
      if (done[i] || replies[i].wait_for(10ms) != std::future_status::ready) continue;
      done[i] = true;
      HttpReply reply = replies[i].get();
      EXPECT_EQ(reply.status, 503) << reply.body;
      EXPECT_EQ(reply.body, "too many builds being prepared; try again later\n");
      ++busy;
    }
  }
  EXPECT_GE(busy, 5);
  EXPECT_EQ(kiln.Get("/").status, 200) << "the server serves pages meanwhile";
  // Unblock the clones: the rest fail to prepare, and the server is still up.
  silent.Close();
  for (int i = 0; i < k_triggers; ++i) {
    if (!done[i]) {
      EXPECT_NE(replies[i].get().status, 0);
    }
  }
  EXPECT_EQ(kiln.Get("/").status, 200);
}

TEST_F(HardeningE2ETest, RequestValuesCannotForgeLogLines) {
  BuildServer kiln(from(repo->url));
  const std::string forged = "2024-01-01T00:00:00.000000Z info forged";
  kiln.Get("/build?token=" + std::string(testing::k_build_server_token) +
           "&branch=x%0A2024-01-01T00:00:00.000000Z%20info%20forged");
  kiln.Get("/artifacts/y%0D%0A2024-01-01T00:00:00.000000Z%20info%20forged");
  ASSERT_TRUE(kiln.server->WaitForLog("artifact server - y%0D%0A"));
  const std::string log = kiln.server->Stderr();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
  EXPECT_NE(log.find("build branch x%0A2024"), std::string::npos) << log;
}

}  // namespace
}  // namespace kilnyard
