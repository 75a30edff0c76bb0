// A reply far larger than the memory a client may cost: a build whose output
// escapes to 48 MiB of JSON, read slowly by several clients at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/seeded_server.h"
#include "support/web_client.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::MakeBuild;
using testing::Outcome;

// The server's resident memory in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A client that asks for `target` and then reads only `keep` bytes, with a
// small receive window, so that the server must hold the rest back.
class SlowReader {
 public:
  SlowReader(int port, const std::string& target, size_t keep) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int window = 16 * 1024;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char buf[4096];
    while (m_head.size() < keep) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      m_head.append(buf, static_cast<size_t>(n));
    }
  }
  ~SlowReader() { ::close(m_fd); }
  SlowReader(const SlowReader&) = delete;
  SlowReader& operator=(const SlowReader&) = delete;
  const std::string& head() const { return m_head; }

 private:
  int m_fd = -1;
  std::string m_head;
};

TEST(BigReplyE2ETest, SlowReadersOfAHugeRecordCostLittleAndBlockNobody) {
  auto build = MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed);
  // Every '<' is six bytes escaped: 48 MiB of JSON.
  build->Stdout = "\n" + std::string(size_t{8} << 20, '<');
  testing::SeededServerOptions options;
  options.builds = {build};
  testing::SeededServer kiln(options);
  ASSERT_TRUE(kiln.ok());
  const long before = residentKiB(kiln.server->pid());
  ASSERT_GT(before, 0);

  std::vector<std::unique_ptr<SlowReader>> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::make_unique<SlowReader>(kiln.port, "/api/builds/0", 64 * 1024));
    EXPECT_NE(readers.back()->head().find("200 OK"), std::string::npos);
    EXPECT_NE(readers.back()->head().find("\\u003c\\u003c"), std::string::npos);
  }
  // Others are served meanwhile; the time is for the log (the benchmark
  // holds the figure).
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kiln.Get("/metrics").status, 200);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    RecordProperty("metrics_ms_" + std::to_string(i), static_cast<int>(took.count()));
  }
  // Each slow reader holds a piece, not its own copy of the reply (which
  // would be 6 × 48 MiB).
  const long during = residentKiB(kiln.server->pid());
  EXPECT_LT(during - before, 128 * 1024) << before << " KiB before, " << during << " KiB during";

  // A reader that keeps reading gets the whole record.
  const testing::HttpReply whole = kiln.Get("/api/builds/0");
  EXPECT_EQ(whole.status, 200);
  EXPECT_GT(whole.body.size(), size_t{48} << 20);
  EXPECT_NE(whole.body.find("\"Stdout\": \"\\n\\u003c"), std::string::npos);
  EXPECT_TRUE(whole.body.ends_with("\"Status\": \"success\"\n}\n"));
}

}  // namespace
}  // namespace kilnyard
