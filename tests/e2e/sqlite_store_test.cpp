// The SQLite store on the real server: a kill in the middle of a stream of
// triggers, webhooks and triggers at once, and the history moved between the
// stores with `kilnyard db export` and `db import`.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::HttpReply;
using testing::HttpRequest;

const std::string k_token = testing::k_build_server_token;
constexpr const char* k_secret = "e2e-hook-secret";

class SqliteStoreE2ETest : public testing::FixtureRepoSuite {
 protected:
  static BuildServerOptions options(json settings) {
    BuildServerOptions o;
    o.locator = repo->url;
    settings["Store"] = "sqlite";
    o.settings = std::move(settings);
    return o;
  }
};

// The builds as the API lists them, newest first.
json apiBuilds(const BuildServer& kiln) {
  const HttpReply reply = kiln.Get("/api/builds?limit=1000");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.status == 200 ? json::parse(reply.body) : json::array();
}

// Wait until the API lists `count` builds and none waits or runs.
json waitAllEnded(const BuildServer& kiln, size_t count, std::chrono::seconds timeout = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  json builds;
  while (std::chrono::steady_clock::now() < deadline) {
    builds = apiBuilds(kiln);
    bool ended = builds.size() >= count;
    for (const auto& b : builds)
      ended = ended && b["Status"] != "queued" && b["Status"] != "running";
    if (ended) return builds;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "builds did not end: " << builds.dump();
  return builds;
}

// What the sqlite3 program says to `sql` on `db`, trimmed.
std::string sqlite3(const std::string& db, const std::string& sql) {
  const testing::CommandResult result = testing::RunCommand({"sqlite3", db, sql});
  EXPECT_EQ(result.status, 0) << result.output;
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// kilnyard with `args` in `dir`, to its end: its exit status and standard
// output and error.
struct Ran {
  int status = -1;
  std::string out, err;
};
Ran runKilnyard(const std::string& dir, const std::vector<std::string>& args) {
  testing::ServerProcess process(dir, args);
  Ran ran;
  ran.status = process.WaitExit(60s).value_or(-1);
  ran.out = process.Stdout();
  ran.err = process.Stderr();
  return ran;
}

// Every trigger answered 202 before a SIGKILL is in the database after it,
// and the database passes the integrity check.
TEST_F(SqliteStoreE2ETest, AKillDuringTriggersLosesNoAnsweredBuild) {
  BuildServer kiln(options({{"MaxBuilds", 1}}));
  std::atomic<int> answered{0};
  std::atomic<bool> killed{false};
  std::vector<std::thread> clients;
  clients.reserve(2);
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 40 && !killed; ++i) {
        const HttpReply r = HttpRequest(kiln.port, "GET", "/build?branch=main&token=" + k_token);
        if (r.status == 202) ++answered;
        if (r.status == 0) break;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered < 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(kiln.server->pid(), SIGKILL);
  killed = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(kiln.server->WaitExit());
  ASSERT_GE(answered.load(), 10);

  const std::string db = kiln.Data() + "/kilnyard.sqlite";
  EXPECT_EQ(sqlite3(db, "PRAGMA integrity_check"), "ok");
  EXPECT_GE(std::stoi(sqlite3(db, "SELECT count(*) FROM builds")), answered.load());

  // The next start ends what the kill interrupted and serves the rest.
  kiln.Restart();
  const json builds = waitAllEnded(kiln, static_cast<size_t>(answered.load()));
  EXPECT_GE(builds.size(), static_cast<size_t>(answered.load()));
  EXPECT_EQ(kiln.Get("/").status, 200);
}

// Webhooks and triggers at once: every one answered 202 becomes a build
// that runs to its end, and the writer is never found locked.
TEST_F(SqliteStoreE2ETest, WebhooksAndTriggersAtOnceNeverFindTheDatabaseLocked) {
  // Every build runs: none is ended for a newer one of its branch.
  BuildServer kiln(
      options({{"MaxBuilds", 2}, {"WebhookSecret", k_secret}, {"CancelSuperseded", false}}));
  auto push = ReadFile(testing::SourceDir() + "/tests/web/hooks/github-push.json");
  ASSERT_TRUE(push.ok()) << push.error();
  const std::string signature = "sha256=" + HexEncode(HmacSha256(k_secret, *push));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  clients.reserve(4);
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 4; ++i) {
        HttpReply r;
        if (c % 2 == 0) {
          r = HttpRequest(kiln.port, "POST", "/hooks/push",
                          {{"Content-Type", "application/json"},
                           {"X-GitHub-Event", "push"},
                           {"X-Hub-Signature-256", signature}},
                          *push);
        } else {
          r = HttpRequest(kiln.port, "GET", "/build?branch=topic&token=" + k_token);
        }
        if (r.status == 202) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_GT(answered.load(), 0);
  const json builds = waitAllEnded(kiln, static_cast<size_t>(answered.load()));
  EXPECT_EQ(builds.size(), static_cast<size_t>(answered.load()));
  for (const auto& b : builds) EXPECT_EQ(b["Status"], "success") << b.dump();
  const std::string log = kiln.server->Stderr();
  EXPECT_EQ(log.find("locked"), std::string::npos) << log;
  EXPECT_EQ(log.find("unable to save"), std::string::npos) << log;
}

// A JSON server's history goes out with `db export` byte for byte, into an
// empty SQLite store with `db import` (once), and back out the same; a
// server switched to SQLite takes db.json in on its first start.
TEST_F(SqliteStoreE2ETest, TheHistoryMovesBetweenStoresByteForByte) {
  BuildServerOptions json_options;
  json_options.locator = repo->url;
  BuildServer kiln(json_options);
  ASSERT_EQ(kiln.Get("/build?branch=main&token=" + k_token).status, 202);
  ASSERT_EQ(kiln.Get("/build?branch=fail&token=" + k_token).status, 202);
  ASSERT_EQ(kiln.WaitFinished(2).size(), 2u);
  ::kill(kiln.server->pid(), SIGTERM);
  ASSERT_TRUE(kiln.server->WaitExit());
  const std::string db_json = kiln.Data() + "/db.json";
  const std::string original = ReadFile(db_json).value();

  const Ran exported = runKilnyard(kiln.dir.path(), {"db", "export", "--config", "config.json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(exported.out, original);

  testing::TempDir other;
  fs::create_directory(other.path() + "/data");
  ASSERT_TRUE(
      WriteFile(other.path() + "/config.json", R"({"DataDir": "data", "Store": "sqlite"})", 0600)
          .ok());
  const Ran imported = runKilnyard(other.path(), {"db", "import", db_json});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const Ran again = runKilnyard(other.path(), {"db", "import", db_json});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("import only into an empty one"), std::string::npos) << again.err;
  const Ran back = runKilnyard(other.path(), {"db", "export"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.out, original);

  // The same server on SQLite: db.json taken in, and left as it was.
  auto config = json::parse(ReadFile(kiln.dir.path() + "/config.json").value());
  config["Store"] = "sqlite";
  ASSERT_TRUE(WriteFile(kiln.dir.path() + "/config.json", config.dump(2), 0600).ok());
  kiln.Restart();
  const json builds = apiBuilds(kiln);
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(builds[0]["Branch"], "fail");
  EXPECT_EQ(ReadFile(db_json).value(), original);
  ASSERT_EQ(kiln.Get("/build?branch=main&token=" + k_token).status, 202);
  EXPECT_EQ(waitAllEnded(kiln, 3).size(), 3u);
  EXPECT_EQ(ReadFile(db_json).value(), original);
  // Stopped, the server leaves its whole history in the database file: no
  // write-ahead log for the next start to replay.
  ::kill(kiln.server->pid(), SIGTERM);
  ASSERT_TRUE(kiln.server->WaitExit());
  const std::string wal = kiln.Data() + "/kilnyard.sqlite-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal);
}

}  // namespace
}  // namespace kilnyard
