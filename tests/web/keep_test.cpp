// Pins on "/build/{id}/keep", and how a build whose artifacts expired shows
// on its page and in its install script.
#include "web/keep.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runner/process.h"
#include "store/config.h"
#include "support/tempdir.h"
#include "support/web_client.h"
#include "util/fs.h"
#include "util/paths.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using testing::MakeBuild;
using testing::Outcome;
using testing::SentReply;

constexpr const char* k_token = "keep-token";

// Two passed builds of one branch with room to keep the artifacts of one, so a sweep expires build
// 0 unless a pin holds it.
class KeepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.DataDir = dir.path() + "/data";
    config.Token = k_token;
    config.KeepArtifacts = 1;
    fs::create_directory(config.DataDir);
    // The client is built from the finished config, so the settings come first; the optional
    // delays its construction until then.
    client.emplace(config);
    // Builds 0 and 1 of main passed, each with its artifacts; 1 is the newest.
    for (int64_t id : {0, 1}) {
      // The ID sets the day: build 0 is dated 2026-03-01 and build 1 2026-03-02, which makes 1 the
      // newer.
      auto build = MakeBuild(id, "main", "2026-03-0" + std::to_string(id + 1) + "T10:00:00Z",
                             Outcome::Passed);
      client->Add(*build);
      ASSERT_TRUE(MakeDirs(artifacts(id), 0755));
    }
  }

  // The directory name comes from the stored record, which is dereferenced at once, so the ID must
  // be one that SetUp added.
  std::string artifacts(int64_t id) {
    return JoinPath(config.DataDir, client->service().log.Get(id)->Slug);
  }
  SentReply send(beast_http::verb method, const std::string& target) {
    return client->Send(method, target);
  }
  // Looks the record up afresh on each call, so a change made by one request shows in the next
  // check.
  std::shared_ptr<const Build> record(int64_t id) { return client->service().log.Get(id); }

  testing::TempDir dir;
  Config config;
  std::optional<testing::RouteClient> client;
};

TEST_F(KeepTest, PinsHoldAgainstTheJanitorUntilLetGo) {
  const std::string t = std::string("?token=") + k_token;
  struct Case {
    beast_http::verb method;
    std::string target;
    int status;
    std::string body;
  } refusals[] = {
      {beast_http::verb::post, "/build/0/keep", 401, "not authorized to do that!\n"},
      {beast_http::verb::post, "/build/0/keep?token=wrong", 401, "not authorized to do that!\n"},
      {beast_http::verb::get, "/build/0/keep" + t, 405, "method not allowed\n"},
      {beast_http::verb::post, "/build/7/keep" + t, 404, "build not found\n"},
      {beast_http::verb::post, "/build/x/keep" + t, 400, "bad id\n"},
  };
  // The refusals run while build 0 is unpinned, so the check after the loop shows that none of
  // them set Kept.
  for (const Case& c : refusals) {
    const SentReply reply = send(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  EXPECT_FALSE(record(0)->Kept.has_value());

  SentReply kept = send(beast_http::verb::post, "/build/0/keep" + t);
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, "kept\n");
  EXPECT_TRUE(record(0)->Kept.value_or(false));
  // Build 0 is the one over the limit, so an empty list here is the pin's doing; the same sweep
  // after the release expires it.
  EXPECT_TRUE(client->service().janitor.Sweep().expire.empty());
  EXPECT_TRUE(Exists(artifacts(0)));
  EXPECT_NE(client->Get("/build/0").body.find("pinned: its artifacts stay"), std::string::npos);

  SentReply let_go = send(beast_http::verb::delete_, "/build/0/keep" + t);
  EXPECT_EQ(let_go.status, 200);
  EXPECT_EQ(let_go.body, "not kept\n");
  // Absent again, as before the pin.
  EXPECT_FALSE(record(0)->Kept.has_value());
  EXPECT_EQ(client->service().janitor.Sweep().expire, std::vector<int64_t>{0});
  EXPECT_FALSE(Exists(artifacts(0)));
  EXPECT_TRUE(Exists(artifacts(1)));

  // Too late for a pin once expired.
  SentReply late = send(beast_http::verb::post, "/build/0/keep" + t);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "artifacts already expired\n");
  EXPECT_FALSE(record(0)->Kept.has_value());
}

TEST_F(KeepTest, ExpiredBuildsSaySoOnTheirPageAndRefuseToInstall) {
  const std::string slug_link = "/artifacts/" + record(0)->Slug;
  EXPECT_NE(client->Get("/build/0").body.find(slug_link), std::string::npos);
  // The page had the link before this sweep and the sweep must really expire build 0, or the
  // missing link below would prove nothing.
  ASSERT_EQ(client->service().janitor.Sweep().expire, std::vector<int64_t>{0});

  const std::string page = client->Get("/build/0").body;
  EXPECT_NE(page.find("artifacts expired"), std::string::npos);
  EXPECT_EQ(page.find(slug_link), std::string::npos);
  EXPECT_EQ(client->Get("/build/1").body.find("artifacts expired"), std::string::npos);

  // The script refuses whatever template the operator has.
  const SentReply script = client->Get("/install.sh?id=0");
  // The refusal is in the script, not in the HTTP status: the route answers 200 and the script
  // exits with 1 when run.
  ASSERT_EQ(script.status, 200);
  const std::string path = dir.path() + "/install.sh";
  ASSERT_TRUE(WriteFile(path, script.body, 0644));
  std::string output;
  ProcessSpec sh;
  // Naming the file as an argument to sh runs it without an execute bit, which mode 0644 leaves
  // off.
  sh.argv = {"sh", path};
  // Output may arrive in pieces, so they are joined before the exact comparison.
  const auto ran = RunProcess(sh, [&](std::string_view s) { output += s; });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->code, 1);
  EXPECT_EQ(output,
            "build 0: its artifacts expired and were removed from the server: not installed\n");
}

}  // namespace
}  // namespace kilnyard
