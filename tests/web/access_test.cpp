/*
 * Checks who may read what from the web server, by sending requests with various credentials and
 * comparing the replies. The fixture writes a readers file, a token file and one build to a
 * temporary directory; clients made from that config differ only in which kinds of page are
 * public. A fully closed server is measured against a default one, whose answers serve as the
 * reference. The failure limiter, the rereading of the credential files and their parsers are also
 * tested directly, with a clock moved by hand where time matters.
 */
#include "web/access.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "support/server.h"
#include "support/tempdir.h"
#include "support/web_client.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
namespace beast_http = http::beast_http;
using testing::MakeBuild;
using testing::Outcome;
using testing::RouteClient;
using testing::SentReply;

// What a 401 or 429 must never show: the branch, the output, the artifact.
constexpr std::string_view k_private_marks[] = {"privbranch", "SECRET"};

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "a:b" is 0x613A62, giving
// 24, 19, 41, 34 or "YTpi". Missing bytes count as zero and their places become '=', so "a" gives
// "YQ==".
std::string base64(std::string_view s) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended over the other
    // bits where char is signed.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
    out.push_back(k_alphabet[n >> 18]);
    out.push_back(k_alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < s.size() ? k_alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < s.size() ? k_alphabet[n & 63] : '=');
  }
  return out;
}

// `name` must hold no colon, since the first one ends the name in Basic credentials.
std::string basic(std::string_view name, std::string_view password) {
  return "Basic " + base64(std::string(name) + ":" + std::string(password));
}

// Standard output of `argv`, without its last newline.
std::string run(const std::vector<std::string>& argv) {
  testing::CommandResult r = testing::RunCommand(argv);
  // ASSERT cannot be used in a function that returns a value, so a failed command marks the test
  // as failed and its output is still returned.
  EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.output;
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

// "alice" with a bcrypt hash as htpasswd -B writes it, "bob" with SHA-crypt
// as openssl passwd -6 writes it.
std::string readersText() {
  // htpasswd prints the whole "alice:hash" line, while openssl prints the hash alone and needs
  // "bob:" put before it. The comment and the blank lines are there for the parser to skip.
  return "# readers\n" + run({"htpasswd", "-nbB", "alice", "alice pw"}) +
         "\n\nbob:" + run({"openssl", "passwd", "-6", "bob pw"}) + "\n";
}

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.DataDir = dir.path() + "/data";
    config.ReadersFile = dir.path() + "/readers";
    config.ReadTokensFile = dir.path() + "/tokens";
    config.BadgeKey = "badge-key-1";
    fs::create_directory(config.DataDir);
    ASSERT_TRUE(WriteFile(config.ReadersFile, readersText(), 0600).ok());
    // The file holds a name and the hex SHA-256 of the token; clients send the token itself.
    ASSERT_TRUE(
        WriteFile(config.ReadTokensFile, "ci:" + HexEncode(Sha256("tok-123")) + "\n", 0600).ok());
    // The branch, the output and the artifact's content each contain one of k_private_marks, so a
    // leak of any of them can be found by a plain search.
    auto build = MakeBuild(0, "privbranch", "2025-03-07T14:05:09Z", Outcome::Passed);
    build->Stdout = "SECRET-OUTPUT\n";
    slug = build->Slug;
    fs::create_directories(config.DataDir + "/" + slug + "/sub");
    ASSERT_TRUE(WriteFile(config.DataDir + "/" + slug + "/file.txt", "SECRET-ARTIFACT", 0644).ok());
    // This client lives for one statement only. Later clients share its config, and so find the
    // build through DataDir.
    RouteClient(config).Add(*build);
  }

  // A client whose Public is `open`.
  std::unique_ptr<RouteClient> client(std::vector<std::string> open) {
    // Works on a copy, so one test can hold an open and a closed client side by side.
    Config c = config;
    c.Public = std::move(open);
    return std::make_unique<RouteClient>(c);
  }

  testing::TempDir dir;
  Config config;
  std::string slug;
};

SentReply send(const RouteClient& client, beast_http::verb method, const std::string& target,
               const std::string& authorization, const std::string& peer) {
  beast_http::request<beast_http::string_body> message{method, target, 11};
  message.set(beast_http::field::host, "ci.example:8443");
  // An empty string leaves the header out altogether, which is how a request without credentials
  // is made.
  if (!authorization.empty()) message.set(beast_http::field::authorization, authorization);
  return client.Send(std::move(message), peer);
}

TEST_F(AccessTest, EveryRouteObeysTheGateWithEveryKindOfCredentials) {
  struct Route {
    beast_http::verb method;
    std::string target;
    bool badge = false;
  };
  // `badge` marks the one route the badge key may open. The unknown path is listed because a
  // closed server must ask for a login there too, not reveal that nothing is there.
  const std::vector<Route> routes = {
      {beast_http::verb::get, "/"},
      {beast_http::verb::head, "/"},
      {beast_http::verb::get, "/build/0"},
      {beast_http::verb::get, "/build/0/log"},
      {beast_http::verb::get, "/artifacts/" + slug + "/file.txt"},
      {beast_http::verb::head, "/artifacts/" + slug + "/file.txt"},
      {beast_http::verb::get, "/artifacts/"},
      {beast_http::verb::get, "/artifacts/" + slug + "/sub"},  // a directory's redirect
      {beast_http::verb::get, "/install.sh?id=0"},
      {beast_http::verb::get, "/test.sh?id=0"},
      {beast_http::verb::get, "/service-script"},
      {beast_http::verb::get, "/api/builds"},
      {beast_http::verb::get, "/api/builds/0"},
      {beast_http::verb::get, "/metrics"},
      {beast_http::verb::get, "/nothing-here"},
      {beast_http::verb::get, "/badge/privbranch.svg", true},
  };
  struct Credentials {
    std::string name;
    std::string authorization;
    bool good = false;
    bool badge_key = false;
  };
  // The bad offers are near misses: alice with bob's password, an unknown name with alice's
  // password, a token one character off. `good` offers open every route; the badge key travels in
  // the query instead of a header.
  const std::vector<Credentials> offers = {
      {"none", ""},
      {"wrong password", basic("alice", "bob pw")},
      {"unknown user", basic("carol", "alice pw")},
      {"bad bearer", "Bearer tok-124"},
      {"bcrypt reader", basic("alice", "alice pw"), true},
      {"SHA-crypt reader", basic("bob", "bob pw"), true},
      {"read token", "Bearer tok-123", true},
      {"badge key", "", false, true},
  };
  const auto open = client(DefaultConfig().Public);
  const auto closed = client({});
  int peer = 0;
  for (const Route& route : routes) {
    // The open server's answer without credentials is the reference, so the table needs no status
    // of its own. A 401 here would make the comparison with the closed server meaningless, hence
    // the ASSERT.
    const SentReply want = send(*open, route.method, route.target, "", "10.0.0.1");
    ASSERT_NE(want.status, 401) << route.target;
    for (const Credentials& offer : offers) {
      std::string target = route.target;
      if (offer.badge_key) {
        // Joins the key to a query that may already exist: "/" becomes "/?key=..." and
        // "/install.sh?id=0" gets "&key=...".
        target += target.find('?') == std::string::npos ? "?" : "&";
        target += "key=badge-key-1";
      }
      // Each attempt from an address of its own: the failure limit has a test
      // of its own.
      const std::string from = "10.1.0." + std::to_string(++peer);
      const std::string what = route.target + " with " + offer.name;
      // A public server answers everyone alike.
      EXPECT_EQ(send(*open, route.method, target, offer.authorization, from).status, want.status)
          << what;

      const SentReply got = send(*closed, route.method, target, offer.authorization, from);
      if (offer.good || (offer.badge_key && route.badge)) {
        EXPECT_EQ(got.status, want.status) << what;
        continue;
      }
      EXPECT_EQ(got.status, 401) << what;
      EXPECT_EQ(got.Header("www-authenticate"), R"(Basic realm="kilnyard", charset="UTF-8")")
          << what;
      // The directory route redirects when it is let through; when refused it must not name the
      // target.
      EXPECT_EQ(got.Header("location"), "") << what;
      for (std::string_view mark : k_private_marks) {
        EXPECT_EQ(got.body.find(mark), std::string::npos) << what;
        for (const auto& [name, value] : got.headers) {
          EXPECT_EQ(value.find(mark), std::string::npos) << what << " header " << name;
        }
      }
    }
  }
}

TEST_F(AccessTest, PublicKindsOpenOnlyTheRoutesThatShowNothingElse) {
  struct Case {
    std::vector<std::string> open;
    std::string target;
    int status;
  };
  // A route that shows several kinds needs all of them public, so /build/0 opens with pages and
  // logs but not with pages alone. One kind does not bring another along: scripts leaves the
  // artifacts closed.
  const Case cases[] = {
      {{"pages"}, "/", 200},
      {{"pages"}, "/history", 200},
      {{"badge"}, "/history", 401},
      // The build page shows the output too.
      {{"pages"}, "/build/0", 401},
      {{"pages", "logs"}, "/build/0", 200},
      {{"logs"}, "/build/0/log", 200},
      {{"api"}, "/api/builds", 200},
      {{"api"}, "/api/builds/0", 401},
      {{"badge"}, "/badge/privbranch.svg", 200},
      {{"badge"}, "/metrics", 401},
      {{"metrics"}, "/metrics", 200},
      {{"scripts"}, "/install.sh?id=0", 200},
      {{"scripts"}, "/artifacts/", 401},
      {{"artifacts"}, "/artifacts/", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client(c.open)->Get(c.target).status, c.status) << c.open[0] << " " << c.target;
  }
}

TEST_F(AccessTest, TheTokenRoutesKeepTheirOwnRules) {
  const auto open = client(DefaultConfig().Public);
  const auto closed = client({});
  // Answered by their token checks alike on both servers, never with a
  // login challenge.
  for (const std::string target : {"/build?branch=feature", "/build/0/cancel", "/hooks/push"}) {
    const SentReply got = closed->Get(target);
    EXPECT_EQ(got.status, open->Get(target).status) << target;
    // Equal statuses would also result if both servers asked for a login, so the absence of the
    // challenge is checked separately.
    EXPECT_EQ(got.Header("www-authenticate"), "") << target;
  }
}

TEST_F(AccessTest, TooManyFailuresFromOneAddressAreRefusedForAMinute) {
  const auto closed = client({});
  const std::string good = basic("alice", "alice pw");
  // Reaching the limit exactly does not block: the good login after it still gets 200. It does not
  // clear the count either, since a single further failure, itself answered 401, is enough to turn
  // the next good login into a 429.
  for (int i = 0; i < FailureLimiter::k_max_failures; ++i) {
    ASSERT_EQ(send(*closed, beast_http::verb::get, "/", basic("alice", "x"), "10.2.0.1").status,
              401);
  }
  EXPECT_EQ(send(*closed, beast_http::verb::get, "/", good, "10.2.0.1").status, 200);
  EXPECT_EQ(send(*closed, beast_http::verb::get, "/", basic("nobody", "x"), "10.2.0.1").status,
            401);
  const SentReply refused = send(*closed, beast_http::verb::get, "/", good, "10.2.0.1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("retry-after"), "60");
  EXPECT_EQ(send(*closed, beast_http::verb::get, "/", good, "10.2.0.2").status, 200);
}

TEST(FailureLimiter, BlocksPastTheLimitForAMinuteOnItsClock) {
  auto now = std::chrono::steady_clock::time_point{};
  // The limiter reads `now` by reference, so moving the variable moves its clock. The 2 keeps the
  // table small enough for "b" and "c" to overfill it beside "a".
  FailureLimiter limiter([&now] { return now; }, 2);
  for (int i = 0; i < FailureLimiter::k_max_failures; ++i) limiter.Fail("a");
  EXPECT_FALSE(limiter.Blocked("a"));
  // Failures spread over more than a minute never add up.
  now += std::chrono::seconds(61);
  limiter.Fail("a");
  EXPECT_FALSE(limiter.Blocked("a"));
  // Together with the failure just before, this makes one more than the limit inside the same
  // minute.
  for (int i = 0; i < FailureLimiter::k_max_failures; ++i) limiter.Fail("a");
  EXPECT_TRUE(limiter.Blocked("a"));
  EXPECT_FALSE(limiter.Blocked("b"));
  // A full table makes room without freeing the blocked address.
  limiter.Fail("b");
  limiter.Fail("c");
  EXPECT_TRUE(limiter.Blocked("a"));
  // 59 seconds after the block it still holds; two more bring it to 61 and it has ended.
  now += std::chrono::seconds(59);
  EXPECT_TRUE(limiter.Blocked("a"));
  now += std::chrono::seconds(2);
  EXPECT_FALSE(limiter.Blocked("a"));
}

// The status `access` answers `authorization` with for a page; 200 when it
// lets it through.
unsigned check(Access& access, const std::string& authorization) {
  boost::asio::io_context io;
  Attempt attempt;
  attempt.authorization = authorization;
  attempt.peer = "10.3.0.1";
  auto future =
      boost::asio::co_spawn(io, access.Check(ReadKind::Pages, attempt), boost::asio::use_future);
  // Drives the coroutine on this thread until no work is left, so the future is ready below. The
  // context is made anew for each call because one that has run dry must be restarted before it
  // can run again.
  io.run();
  std::optional<http::Reply> refused = future.get();
  return refused ? http::ReplyStatus(*refused) : 200;
}

TEST_F(AccessTest, FilesAreReadAgainWhenTheyChangeAndOnReload) {
  config.Public.clear();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  Access access(config, [&now] { return now; });
  // These first checks must succeed so that the changes below act on credentials already accepted
  // once.
  ASSERT_EQ(check(access, basic("alice", "alice pw")), 200u);
  ASSERT_EQ(check(access, "Bearer tok-123"), 200u);

  // Alice gone, carol in: seen once the clock has moved on a second, even
  // though alice's login was remembered.
  const std::string carol = run({"htpasswd", "-nbB", "carol", "carol pw"}) + "\n";
  ASSERT_TRUE(WriteFile(config.ReadersFile, carol, 0600).ok());
  ASSERT_TRUE(WriteFile(config.ReadTokensFile, "", 0600).ok());
  now += std::chrono::seconds(2);
  EXPECT_EQ(check(access, basic("alice", "alice pw")), 401u);
  EXPECT_EQ(check(access, basic("carol", "carol pw")), 200u);
  EXPECT_EQ(check(access, "Bearer tok-123"), 401u);

  // Reload (SIGHUP) reads them at once.
  ASSERT_TRUE(WriteFile(config.ReadersFile, readersText(), 0600).ok());
  // The clock has not moved since the last check, so only this call can bring in the rewritten
  // file.
  access.Reload();
  EXPECT_EQ(check(access, basic("bob", "bob pw")), 200u);
  EXPECT_EQ(check(access, basic("carol", "carol pw")), 401u);
}

TEST(ReadersFile, SkipsAndReportsBadLines) {
  ReaderTable table;
  std::vector<std::string> problems;
  // "a" and "d" are kept. "b" has no known hash, "c" no colon and the next line no name, which
  // makes three problems; the comment and the blank line are not reported. The carriage return
  // after "d" is not part of its hash.
  ParseReaders("a:$2y$05$abc\n# note\n\nb:plain\nc\n:$6$x\nd:$6$salt$h\r\n", table, problems);
  EXPECT_EQ(table.readers.size(), 2u);
  EXPECT_EQ(table.readers["d"], "$6$salt$h");
  EXPECT_EQ(problems.size(), 3u);
  // Adds to the same table and list, so the short hash of "u" brings the problems to four. Hex
  // digits are stored in lower case.
  ParseReadTokens("t:" + std::string(64, 'A') + "\nu:abc\n", table, problems);
  ASSERT_EQ(table.tokens.size(), 1u);
  EXPECT_EQ(table.tokens[0].second, std::string(64, 'a'));
  EXPECT_EQ(problems.size(), 4u);
}

}  // namespace
}  // namespace kilnyard
