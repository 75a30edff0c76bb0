/*
 * Checks how ParseListenAddr splits a listen address into host and port. Accepted rows compare
 * both parts; refused rows compare the error, which has to quote or describe the faulty part and
 * fit on one log line.
 */
#include "http/listen_addr.h"

#include <gtest/gtest.h>

namespace kilnyard::http {
namespace {

TEST(ListenAddr, AcceptsWhatCanBeBound) {
  struct Case {
    std::string addr, host;
    uint16_t port;
  };
  // An empty host is allowed, port 0 is valid, 65535 is the highest port, and brackets around an
  // IPv6 address are not part of the host.
  const Case cases[] = {
      {":8080", "", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:65535", "::1", 65535},
      {"localhost:80", "localhost", 80},
      {"build-host.example.:443", "build-host.example.", 443},
  };
  for (const Case& c : cases) {
    Result<ListenAddr> parsed = ParseListenAddr(c.addr);
    ASSERT_TRUE(parsed) << c.addr << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.addr;
    EXPECT_EQ(parsed->port, c.port) << c.addr;
  }
}

TEST(ListenAddr, RejectsWhatCannotWithTheFaultyPart) {
  struct Case {
    std::string addr, message;
  };
  const Case cases[] = {
      // Would wrap around to 34463 if handed to the resolver.
      {"127.0.0.1:99999", "invalid port \"99999\""},
      {":65536", "invalid port \"65536\""},
      {":http", "invalid port \"http\""},
      {"127.0.0.1:", "invalid port \"\""},
      {"127.0.0.1", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"[::1:80", "missing ']'"},
      {"[::1]80", "missing port in address"},
      {"[nope]:80", "invalid host \"nope\""},
      {"300.1.1.1:80", "invalid host \"300.1.1.1\""},
      {"exa mple:80", "invalid host \"exa mple\""},
      {"-bad.example:80", "invalid host \"-bad.example\""},
      // A newline in the value stays escaped on the one log line.
      {"a\nb:80", "invalid host \"a\\nb\""},
  };
  for (const Case& c : cases) {
    Result<ListenAddr> parsed = ParseListenAddr(c.addr);
    ASSERT_FALSE(parsed) << c.addr;
    EXPECT_TRUE(parsed.error().starts_with("listen tcp ")) << parsed.error();
    EXPECT_NE(parsed.error().find(c.message), std::string::npos) << parsed.error();
    // A raw newline would split the message over two log lines.
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace kilnyard::http
