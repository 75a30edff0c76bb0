#include "http/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "http/static_files.h"
#include "support/tempdir.h"
#include "util/fs.h"

namespace kilnyard::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t k_big = 8 << 20;

// A client socket to 127.0.0.1:`port`; a small receive buffer makes a client
// that reads nothing stall the server quickly.
int connectTo(unsigned short port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Up to `max` bytes, waiting at most `timeout`; nullopt once the peer closed
// (or reset), "" when nothing came in time.
std::optional<std::string> readSome(int fd, std::chrono::milliseconds timeout,
                                    size_t max = 1 << 20) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::string();
  std::string buf(max, '\0');
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// How long until the peer closes, reading and dropping what comes; nullopt
// when it is still open after `limit`.
std::optional<Clock::duration> timeToClose(int fd, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (!readSome(fd, 50ms)) return Clock::now() - start;
  }
  return std::nullopt;
}

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

// The real server on a loopback port, with short limits, serving a small
// page, a large page, a large file and a page that takes its time.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(WriteFile(dir.path() + "/big.bin", std::string(k_big, 'f'), 0644));
    limits.header_timeout = 400ms;
    limits.idle_timeout = 600ms;
    limits.send_stall_timeout = 400ms;
  }

  void start() {
    auto router = std::make_shared<Router>();
    router->Handle("/small", Sync([](const Request&) { return Ok("small"); }));
    router->Handle("/big", Sync([](const Request&) { return Ok(std::string(k_big, 'b')); }));
    router->Handle("/file", Sync([root = dir.path()](const Request& req) {
                     Request file = req;
                     file.path = file.raw_path = "big.bin";
                     StaticTree tree;
                     tree.root = root;
                     return ServeStatic(tree, file);
                   }));
    auto started = Listener::Start(io, "127.0.0.1:0", router, limits);
    ASSERT_TRUE(started) << started.error();
    listener = *started;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  void TearDown() override {
    listener.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  bool waitConnections(size_t count, std::chrono::milliseconds limit = 5000ms) {
    const auto start = Clock::now();
    while (listener->Connections() != count) {
      if (Clock::now() - start > limit) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::TempDir dir;
  ServerLimits limits;
  asio::io_context io;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
};

TEST_F(ServerTest, IdleConnectionsClose) {
  start();
  // One connection that never sends, one kept alive after a reply.
  const int fresh = connectTo(listener->Port());
  const int kept = connectTo(listener->Port());
  ASSERT_TRUE(sendAll(kept, get("/small")));
  auto reply = readSome(kept, 2000ms);
  ASSERT_TRUE(reply && reply->find("small") != std::string::npos);
  const auto idle_since = Clock::now();
  for (int fd : {fresh, kept}) {
    EXPECT_TRUE(timeToClose(fd, 5000ms).has_value());
    ::close(fd);
  }
  EXPECT_GE(Clock::now() - idle_since, limits.idle_timeout - 100ms);
  EXPECT_TRUE(waitConnections(0));
}

// On a fresh connection, and on one whose earlier requests moved its
// deadline back and forth without waking its watchdog.
TEST_F(ServerTest, HeaderMustArriveInTimeEvenWhenTrickled) {
  start();
  for (const int answered_before : {0, 3}) {
    const int fd = connectTo(listener->Port());
    for (int i = 0; i < answered_before; ++i) {
      ASSERT_TRUE(sendAll(fd, get("/small")));
      auto reply = readSome(fd, 2000ms);
      ASSERT_TRUE(reply && reply->find("small") != std::string::npos);
    }
    ASSERT_TRUE(sendAll(fd, "GET /small HTTP/1.1\r\n"));
    const auto start = Clock::now();
    bool closed = false;
    // One header byte every 50 ms: never idle, never done.
    while (Clock::now() - start < 3000ms) {
      if (!sendAll(fd, "X") || !readSome(fd, 50ms)) {
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed) << answered_before;
    EXPECT_LT(Clock::now() - start, 2000ms) << answered_before;
    ::close(fd);
  }
}

TEST_F(ServerTest, ClientThatTakesNoBytesIsDropped) {
  start();
  std::vector<int> fds;
  for (const char* path : {"/big", "/file"}) {
    const int fd = connectTo(listener->Port(), 4096);
    ASSERT_TRUE(sendAll(fd, get(path)));
    fds.push_back(fd);
  }
  EXPECT_TRUE(waitConnections(2, 1000ms));
  EXPECT_TRUE(waitConnections(0, 5000ms)) << listener->Connections() << " still open";
  for (int fd : fds) ::close(fd);
}

TEST_F(ServerTest, SlowButMovingDownloadIsNeverCut) {
  // Pauses well inside the limit, so that a loaded machine (sanitizers,
  // parallel tests) cannot stretch one past it.
  limits.send_stall_timeout = 1s;
  start();
  for (const char* path : {"/big", "/file"}) {
    const int fd = connectTo(listener->Port(), 4096);
    ASSERT_TRUE(sendAll(fd, get(path)));
    const auto start = Clock::now();
    size_t got = 0;
    bool open = true;
    // A client that takes 1 MiB, then nothing for 300 ms, and so on: the
    // whole body takes more than two stall limits, no pause is one.
    while (open && got < k_big) {
      size_t round = 0;
      while (round < (1 << 20)) {
        auto chunk = readSome(fd, 1000ms, 64 << 10);
        if (!chunk || chunk->empty()) {
          open = false;
          break;
        }
        round += chunk->size();
      }
      got += round;
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_GE(got, k_big) << path;
    EXPECT_GT(Clock::now() - start, 2 * limits.send_stall_timeout) << path;
    ::close(fd);
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitInTheBacklog) {
  limits.max_connections = 2;
  limits.idle_timeout = 10s;
  start();
  const int first = connectTo(listener->Port());
  const int second = connectTo(listener->Port());
  ASSERT_TRUE(waitConnections(2));
  // Accepted by the kernel, not yet by the server: no answer while the two
  // others hold their places.
  const int third = connectTo(listener->Port());
  ASSERT_TRUE(sendAll(third, get("/small")));
  auto waiting = readSome(third, 500ms);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(*waiting, "");
  EXPECT_EQ(listener->Connections(), 2u);
  ::close(first);
  auto served = readSome(third, 3000ms);
  ASSERT_TRUE(served.has_value());
  EXPECT_NE(served->find("small"), std::string::npos);
  ::close(second);
  ::close(third);
}

TEST_F(ServerTest, RedirectOfAnUncleanPathStaysOnThisHost) {
  start();
  const int fd = connectTo(listener->Port());
  ASSERT_TRUE(sendAll(fd, get("/\\evil.com/.")));
  auto reply = readSome(fd, 2000ms);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("Location: /%5Cevil.com\r\n"), std::string::npos) << *reply;
  ::close(fd);
}

}  // namespace
}  // namespace kilnyard::http
