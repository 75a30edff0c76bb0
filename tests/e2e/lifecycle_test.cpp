// A build's life through the real server: its output streamed while make
// runs, the queue, cancel, the time limit, a crash and an orderly stop, and
// a long output trimmed, with fixture branches that print as they go.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/db_codec.h"
#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fs.h"
#include "util/json.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::HttpReply;

const std::string k_token = testing::k_build_server_token;
const std::string k_ticker = "/build?branch=ticker&token=" + k_token;
const std::string k_interrupted = "build interrupted: the server stopped before it finished\n";

// A GET whose reply is read as it arrives.
class Stream {
 public:
  Stream(int port, const std::string& target) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect failed";
      return;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~Stream() { ::close(m_fd); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Read until what came so far holds `text`; false after `timeout`, or
  // when the server closed first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_data.find(text) == std::string::npos) {
      if (m_closed || std::chrono::steady_clock::now() > deadline) return false;
      readSome(50);
    }
    return true;
  }
  // Everything until the server closes the connection or ends the body.
  const std::string& ReadToEnd(std::chrono::milliseconds timeout = 30s) {
    WaitFor("\r\n0\r\n\r\n", timeout);
    return m_data;
  }
  // The body so far, chunk framing removed.
  std::string Body() const {
    std::string body;
    size_t at = m_data.find("\r\n\r\n");
    if (at == std::string::npos) return body;
    at += 4;
    while (at < m_data.size()) {
      const size_t eol = m_data.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(m_data.substr(at, eol - at), nullptr, 16);
      if (size == 0) break;
      body += m_data.substr(eol + 2, size);
      at = eol + 2 + size + 2;
    }
    return body;
  }
  const std::string& Received() const { return m_data; }

 private:
  void readSome(int timeout_ms) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return;
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0) {
      m_closed = true;
      return;
    }
    m_data.append(buf, static_cast<size_t>(n));
  }

  int m_fd = -1;
  std::string m_data;
  bool m_closed = false;
};

BuildList readDb(const BuildServer& kiln) {
  auto text = ReadFile(kiln.Data() + "/db.json");
  if (!text) return {};
  auto builds = DecodeBuilds(*text);
  return builds ? *builds : BuildList{};
}

// Pids of the processes whose environment holds `marker`.
std::vector<pid_t> processesWith(const std::string& marker) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/environ", std::ios::binary);
    std::stringstream env;
    env << in.rdbuf();
    if (env.str().find(marker) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

class LifecycleE2ETest : public testing::FixtureRepoSuite {
 protected:
  BuildServerOptions options(nlohmann::json settings = nlohmann::json::object(),
                             std::vector<std::string> env = {}) {
    BuildServerOptions o;
    o.locator = repo->url;
    o.settings = std::move(settings);
    o.env = std::move(env);
    return o;
  }
};

// The log route streams make's output while it runs; a cancel stops make,
// ends the stream with the cancel line, and the record says so.
TEST_F(LifecycleE2ETest, LogStreamsWhileTheBuildRunsAndCancelStopsIt) {
  BuildServer kiln(options({}, {"TICKS=600"}));
  ASSERT_EQ(kiln.Get(k_ticker).status, 202);
  Stream log(kiln.port, "/build/0/log");
  ASSERT_TRUE(log.WaitFor("tick 3\n")) << log.Received();
  EXPECT_NE(log.Received().find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(log.Received().find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  BuildList now = readDb(kiln);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_FALSE(now[0]->StoppedAt) << "the output came before the build ended";

  // The token is needed for every branch, and only POST cancels.
  EXPECT_EQ(kiln.Post("/build/0/cancel").status, 401);
  EXPECT_EQ(kiln.Post("/build/0/cancel?token=wrong").status, 401);
  EXPECT_EQ(kiln.Get("/build/0/cancel?token=" + k_token).status, 405);
  EXPECT_EQ(kiln.Post("/build/7/cancel?token=" + k_token).status, 404);
  HttpReply cancelled = kiln.Post("/build/0/cancel", "token=" + k_token);
  EXPECT_EQ(cancelled.status, 202) << cancelled.body;

  log.ReadToEnd();
  const std::string streamed = log.Body();
  EXPECT_TRUE(streamed.ends_with("build cancelled\n")) << streamed;
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, -1);
  EXPECT_TRUE(builds[0]->Stdout.ends_with("\nbuild cancelled\n")) << builds[0]->Stdout;
  EXPECT_TRUE(builds[0]->Duration);
  EXPECT_EQ(builds[0]->Stdout.find("tick 600"), std::string::npos);
  EXPECT_TRUE(kiln.WaitNoWorkDirs());

  // Once ended: the record's output, whole, and no second cancel.
  HttpReply after = kiln.Get("/build/0/log");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ("\n" + after.body, builds[0]->Stdout);
  EXPECT_EQ(after.body, streamed);
  EXPECT_EQ(kiln.Post("/build/0/cancel?token=" + k_token).status, 409);
  EXPECT_EQ(kiln.Get("/build/5/log").status, 404);
  EXPECT_EQ(kiln.Get("/build/x/log").status, 400);
}

// With one slot, builds wait their turn in the order they came, shown as
// queued with their places; a full queue refuses before cloning; a waiting
// build can be cancelled and never runs.
TEST_F(LifecycleE2ETest, QueuedBuildsStartInOrder) {
  // Builds of one branch that all wait their turn, none ending the others.
  BuildServer kiln(
      options({{"MaxBuilds", 1}, {"MaxQueued", 2}, {"CancelSuperseded", false}}, {"TICKS=30"}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kiln.Get(k_ticker).status, 202);
  HttpReply full = kiln.Get(k_ticker);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, "build queue is full\n");
  EXPECT_FALSE(full.Header("retry-after").empty());
  EXPECT_EQ(kiln.WorkDirs().size(), 3u) << "nothing cloned for the refused trigger";

  const std::string index = kiln.Get("/").body;
  EXPECT_NE(index.find("queued #1"), std::string::npos) << index;
  EXPECT_NE(index.find("queued #2"), std::string::npos) << index;
  EXPECT_NE(kiln.Get("/build/2").body.find("queued, #2 in line"), std::string::npos);

  EXPECT_EQ(kiln.Post("/build/2/cancel?token=" + k_token).status, 202);
  ASSERT_EQ(kiln.Get(k_ticker).status, 202) << "the cancelled build's place is free";

  auto builds = kiln.WaitFinished(4);
  ASSERT_EQ(builds.size(), 4u);
  EXPECT_EQ(builds[2]->StatusCode, -1);
  EXPECT_EQ(builds[2]->Stdout, "\nbuild cancelled\n");
  EXPECT_FALSE(builds[2]->StartedAt);
  const Build* order[] = {builds[0].get(), builds[1].get(), builds[3].get()};
  for (const Build* b : order) EXPECT_EQ(b->StatusCode, 0) << b->Stdout;
  for (int i = 0; i + 1 < 3; ++i) {
    EXPECT_LE(*order[i]->StoppedAt, *order[i + 1]->StartedAt) << "one at a time, in order";
  }
  EXPECT_TRUE(kiln.WaitNoWorkDirs());
}

TEST_F(LifecycleE2ETest, ABuildPastItsTimeLimitIsStopped) {
  BuildServer kiln(options({{"BuildTimeout", "1s"}}, {"TICKS=600"}));
  ASSERT_EQ(kiln.Get(k_ticker).status, 202);
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, -1);
  EXPECT_TRUE(builds[0]->Stdout.ends_with("\nbuild timed out after 1s\n")) << builds[0]->Stdout;
  EXPECT_GE(*builds[0]->Duration, 1s);
  EXPECT_LT(*builds[0]->Duration, 15s);
  EXPECT_NE(builds[0]->Stdout.find("tick 2\n"), std::string::npos);
}

// A server killed outright leaves a build unfinished in db.json; the next
// start ends it as interrupted and removes its work directory.
TEST_F(LifecycleE2ETest, ARestartEndsTheBuildsOfAKilledServer) {
  BuildServer kiln(options({}, {"TICKS=600"}));
  ASSERT_EQ(kiln.Get(k_ticker).status, 202);
  Stream log(kiln.port, "/build/0/log");
  ASSERT_TRUE(log.WaitFor("tick 2\n"));
  ASSERT_EQ(kiln.WorkDirs().size(), 1u);
  ::kill(kiln.server->pid(), SIGKILL);
  ASSERT_TRUE(kiln.server->WaitExit());
  ASSERT_FALSE(readDb(kiln).at(0)->StoppedAt);

  kiln.Restart();
  BuildList builds = readDb(kiln);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_TRUE(builds[0]->StoppedAt);
  EXPECT_EQ(builds[0]->StatusCode, -1);
  EXPECT_EQ(builds[0]->GetStatusCode(), 1);
  EXPECT_EQ(builds[0]->Stdout, "\n" + k_interrupted);
  EXPECT_TRUE(kiln.WorkDirs().empty());
  EXPECT_EQ(kiln.Get("/build/0/log").body, k_interrupted);
}

// SIGTERM stops the running build, leaves none of its processes behind,
// records it as interrupted, and ends the server with status 0.
TEST_F(LifecycleE2ETest, SigtermStopsBuildsAndExitsCleanly) {
  const std::string marker =
      "KILNYARD_E2E_MARK=" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  BuildServer kiln(options({}, {"TICKS=600", marker}));
  ASSERT_EQ(kiln.Get(k_ticker).status, 202);
  Stream log(kiln.port, "/build/0/log");
  ASSERT_TRUE(log.WaitFor("tick 2\n"));
  EXPECT_GE(processesWith(marker).size(), 3u) << "server, make and the recipe's shell";

  const auto sent = std::chrono::steady_clock::now();
  ::kill(kiln.server->pid(), SIGTERM);
  EXPECT_EQ(kiln.server->WaitExit(30s), 0) << kiln.server->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 15s);
  log.ReadToEnd(5s);
  EXPECT_TRUE(log.Body().ends_with(k_interrupted)) << log.Received();

  std::vector<pid_t> left = processesWith(marker);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = processesWith(marker);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the build are left";
  BuildList builds = readDb(kiln);
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]->StatusCode, -1);
  EXPECT_TRUE(builds[0]->Stdout.ends_with("\n" + k_interrupted)) << builds[0]->Stdout;
  EXPECT_TRUE(kiln.WorkDirs().empty());
  EXPECT_TRUE(kiln.server->Stderr().find("kilnyard stopped") != std::string::npos);
}

// Past MaxOutput the record keeps the first and the last part with a line
// between them; the live stream had it all.
TEST_F(LifecycleE2ETest, OutputPastMaxOutputIsTrimmed) {
  constexpr int64_t k_max = 1 << 20;
  BuildServer kiln(options({{"MaxOutput", k_max}}));
  ASSERT_EQ(kiln.Get("/build?branch=flood&token=" + k_token).status, 202);
  Stream log(kiln.port, "/build/0/log");
  auto builds = kiln.WaitFinished(1);
  ASSERT_EQ(builds.size(), 1u);
  const std::string& out = builds[0]->Stdout;
  EXPECT_EQ(builds[0]->StatusCode, 0);
  const std::string flood_line = testing::k_flood_line;
  const std::string flood_total = std::to_string(100000 * flood_line.size());
  EXPECT_TRUE(out.starts_with("\nbuilding flood\n" + flood_line + flood_line))
      << out.substr(0, 100);
  const size_t note = out.find(" bytes of output left out]\n");
  ASSERT_NE(note, std::string::npos);
  // About half before the note and half after it, within the limit as
  // db.json holds it (where each newline takes two bytes).
  const size_t note_start = out.rfind('[', note);
  const size_t after = out.size() - (note + std::string(" bytes of output left out]\n").size());
  EXPECT_LE(JsonEscapedSize(out), size_t(k_max)) << note_start << " " << after << " " << out.size();
  EXPECT_GT(note_start, size_t(k_max) * 4 / 10);
  EXPECT_GT(after, size_t(k_max) * 4 / 10);
  EXPECT_TRUE(out.ends_with("kilnyard-artifacts/fixture-linux-amd64\n"))
      << out.substr(out.size() - 200);
  EXPECT_EQ(kiln.Get("/build/0/log").body, out.substr(1));
  // The stream that started with the build saw every line.
  log.ReadToEnd();
  const std::string streamed = log.Body();
  EXPECT_GT(streamed.size(), 100000 * flood_line.size());
  EXPECT_EQ(streamed.find("left out]"), std::string::npos);
}

}  // namespace
}  // namespace kilnyard
