// Clients following a build's output as it grows: one that leaves gives its
// connection back at once, even while the build prints nothing, and
// followers have caps of their own below the server's connection cap.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/fd.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using namespace std::chrono_literals;
using testing::BuildServer;
using testing::BuildServerOptions;

class LiveReadersE2ETest : public testing::FixtureRepoSuite {
 protected:
  // A server whose build 0 prints its first line and then nothing until
  // Release().
  void startSilentBuild(BuildServerOptions options) {
    options.locator = repo->url;
    kiln_ = std::make_unique<BuildServer>(options);
    // In the cache: the one directory of the host that a sandboxed build sees.
    release_ = kiln_->Data() + "/cache/release-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    repo->Commit("silent",
                 {{"Makefile", testing::FixtureMakefile(
                                   "silent", "silent",
                                   "@while [ ! -e " + release_ + " ]; do sleep 0.1; done")}},
                 "silent");
    ASSERT_EQ(kiln_->Get("/build?branch=silent&token=" + std::string(testing::k_build_server_token))
                  .status,
              202);
  }

  void Release() {
    ASSERT_TRUE(WriteFile(release_, "", 0644));
    EXPECT_EQ(kiln_->WaitFinished(1).size(), 1u);
  }

  std::string release_;
  std::unique_ptr<BuildServer> kiln_;
};

struct Reader {
  UniqueFd fd;
  // The reply's status line and header, as received.
  std::string header;
};

// Ask for the live output of build 0 on a connection of its own and read the
// reply's header; an empty header when none came within 10 s.
Reader openReader(int port) {
  Reader reader{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
  timeval limit{10, 0};
  ::setsockopt(reader.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(reader.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return reader;
  }
  const std::string request = "GET /build/0/log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(reader.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return reader;
  std::string received;
  char buf[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(reader.fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return reader;
    received.append(buf, static_cast<size_t>(n));
  }
  reader.header = received.substr(0, received.find("\r\n\r\n"));
  return reader;
}

enum class Leave { Close, Reset };

void leave(Reader& reader, Leave how) {
  if (how == Leave::Reset) {
    // A zero linger makes close(2) send a reset.
    linger now{1, 0};
    ::setsockopt(reader.fd.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  reader.fd = UniqueFd();
}

TEST_F(LiveReadersE2ETest, ReadersThatLeaveGiveTheirConnectionsBack) {
  BuildServerOptions options;
  // With 40 descriptors the server serves 4 connections at once.
  options.launcher = {"prlimit", "--nofile=40:40", "--"};
  ASSERT_NO_FATAL_FAILURE(startSilentBuild(options));
  for (int i = 0; i < 10; ++i) {
    Reader reader = openReader(kiln_->port);
    ASSERT_EQ(reader.header.substr(0, 12), "HTTP/1.1 200") << "reader " << i;
    leave(reader, i % 2 == 0 ? Leave::Close : Leave::Reset);
  }
  EXPECT_EQ(kiln_->Get("/").status, 200);
  Release();
}

TEST_F(LiveReadersE2ETest, FollowersBeyondTheCapAreRefused) {
  BuildServerOptions options;
  options.settings = {{"MaxLiveReaders", 2}};
  ASSERT_NO_FATAL_FAILURE(startSilentBuild(options));
  Reader first = openReader(kiln_->port);
  Reader second = openReader(kiln_->port);
  ASSERT_EQ(first.header.substr(0, 12), "HTTP/1.1 200");
  ASSERT_EQ(second.header.substr(0, 12), "HTTP/1.1 200");
  testing::HttpReply refused = kiln_->Get("/build/0/log");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many live readers\n");
  // Other pages are served meanwhile.
  EXPECT_EQ(kiln_->Get("/build/0").status, 200);

  // A follower that leaves makes room for another.
  leave(first, Leave::Close);
  Reader next;
  for (int i = 0; i < 500 && next.header.empty(); ++i) {
    Reader tried = openReader(kiln_->port);
    if (tried.header.substr(0, 12) == "HTTP/1.1 200") {
      next = std::move(tried);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_FALSE(next.header.empty()) << kiln_->server->Stderr();
  Release();
}

TEST_F(LiveReadersE2ETest, HangupLeavesAPlainServerServing) {
  BuildServerOptions options;
  options.locator = repo->url;
  BuildServer kiln(options);
  ASSERT_EQ(::kill(kiln.server->pid(), SIGHUP), 0);
  EXPECT_TRUE(kiln.server->WaitForLog("SIGHUP"));
  EXPECT_EQ(kiln.Get("/").status, 200);
}

}  // namespace
}  // namespace kilnyard
