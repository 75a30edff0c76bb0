/*
 * Checks the JSON API for builds against the database file it is served from. The fixture encodes
 * 1,005 builds into db.json, parses that file back and starts a client on it; replies must then
 * equal the file's records plus a Status, with the output left out of lists. The tests cover
 * paging through the Link header, the branch filter, single builds and bad numbers. Further on,
 * the same odd integers are also sent to the build pages, the cancel route and the scripts.
 */
#include "web/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "store/db_codec.h"
#include "support/tempdir.h"
#include "support/web_client.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MakeBuild;
using testing::Outcome;
using testing::RouteClient;
using testing::SentReply;

// A little more than the largest page of 1000, so that the cap on `limit` shows. IDs run from 0 to
// 1004.
constexpr int64_t k_builds = 1005;

// Branch of build `id`: "rare" every 150th, else main or feature/x.
std::string branchOf(int64_t id) {
  // Picks 7, 157, 307 and so on up to 907: seven builds, spread so that a page of them has to skip
  // many others.
  if (id % 150 == 7) return "rare";
  return id % 2 ? "feature/x" : "main";
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildList builds;
    for (int64_t id = 0; id < k_builds; ++id) {
      auto b = MakeBuild(id, branchOf(id), "2025-03-07T14:05:09.25Z",
                         id % 3 == 0 ? Outcome::Failed : Outcome::Passed);
      // Holds characters that the file's encoding escapes: a newline, angle brackets, an ampersand
      // and a tab.
      b->Stdout = "\nout <" + std::to_string(id) + "> & \t";
      builds.push_back(b);
    }
    // The newest builds: one running, one queued.
    std::const_pointer_cast<Build>(builds[k_builds - 2])->StoppedAt.reset();
    // The list holds pointers to const builds, hence the cast. Both changes must come before the
    // encoding below, or neither the file nor the client would see them.
    auto queued = std::const_pointer_cast<Build>(builds[k_builds - 1]);
    queued->StoppedAt.reset();
    queued->StartedAt.reset();
    Config config = DefaultConfig();
    config.DataDir = dir.path() + "/data";
    fs::create_directory(config.DataDir);
    ASSERT_TRUE(WriteFile(config.DataDir + "/db.json", EncodeBuilds(builds), 0644).ok());
    // Expected values come from the written file, not from the builds in memory, so the API is
    // held to the file's encoding.
    file = json::parse(*ReadFile(config.DataDir + "/db.json"));
    client = std::make_unique<RouteClient>(config);
  }

  // GET `target`, checked to be JSON.
  json get(const std::string& target, int status = 200) {
    const SentReply reply = client->Get(target);
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    EXPECT_EQ(reply.Header("content-type"), "application/json") << target;
    // Overwritten by each call, so a test must look at it before its next get().
    last_link = reply.Header("link");
    // With `false` a body that is not JSON gives a discarded value instead of an exception, and
    // the caller's comparison fails.
    return json::parse(reply.body, nullptr, false);
  }

  // The file's record `id` as the API shows it.
  json expected(int64_t id, bool with_output) {
    // The records lie in ID order starting at 0, so the ID serves as the index.
    json b = file[static_cast<size_t>(id)];
    if (!with_output) b.erase("Stdout");
    // The two newest come first because they have not finished, whatever outcome they were made
    // with.
    b["Status"] = id == k_builds - 1   ? "queued"
                  : id == k_builds - 2 ? "running"
                  : id % 3 == 0        ? "failure"
                                       : "success";
    return b;
  }

  std::vector<int64_t> ids(const json& page) {
    std::vector<int64_t> out;
    for (const auto& b : page) out.push_back(b["ID"].get<int64_t>());
    return out;
  }

  // Declared before the client, so the directory is destroyed after it.
  testing::TempDir dir;
  json file;
  std::unique_ptr<RouteClient> client;
  std::string last_link;
};

TEST_F(ApiTest, ListsNewestFirstInTheFilesEncoding) {
  const json page = get("/api/builds");
  ASSERT_EQ(page.size(), 100u);
  for (size_t i = 0; i < page.size(); ++i) {
    const int64_t id = k_builds - 1 - static_cast<int64_t>(i);
    EXPECT_EQ(page[i], expected(id, false)) << id;
  }
  // The page holds 1004 down to 905. `before` excludes its own value, so the last ID shown is
  // where the next page starts.
  EXPECT_EQ(last_link, "</api/builds?before=905&limit=100>; rel=\"next\"");
  EXPECT_EQ(get("/api/builds?limit=5000").size(), 1000u);
  EXPECT_EQ(ids(get("/api/builds?before=3")), (std::vector<int64_t>{2, 1, 0}));
  // No link, because the page reached build 0.
  EXPECT_EQ(last_link, "");
  EXPECT_EQ(get("/api/builds?before=0"), json::array());
  EXPECT_EQ(ids(get("/api/builds?before=999999&limit=1")), std::vector<int64_t>{k_builds - 1});
  EXPECT_EQ(get("/api/builds?branch=nosuch"), json::array());
  EXPECT_EQ(get("/api/builds?branch=Main&limit=1"), json::array());
}

TEST_F(ApiTest, PagesThroughABranch) {
  std::vector<int64_t> want;
  for (int64_t id = k_builds - 1; id >= 0; --id) {
    if (branchOf(id) == "rare") want.push_back(id);
  }
  ASSERT_EQ(want.size(), 7u);
  std::vector<int64_t> seen;
  std::string target = "/api/builds?branch=rare&limit=3";
  // The cap of ten ends the test even if the links never do; the seven builds need three pages of
  // 3, 3 and 1.
  for (int pages = 0; pages < 10 && !target.empty(); ++pages) {
    const json page = get(target);
    for (const auto& b : page) EXPECT_EQ(b["Branch"], "rare");
    const auto page_ids = ids(page);
    seen.insert(seen.end(), page_ids.begin(), page_ids.end());
    target.clear();
    if (!last_link.empty()) {
      ASSERT_TRUE(last_link.starts_with("<") && last_link.ends_with(">; rel=\"next\""));
      // Takes what stands between the angle brackets. The '>' of "</a>" is at 3, so two characters
      // from position 1 give "/a".
      target = last_link.substr(1, last_link.find('>') - 1);
    }
  }
  EXPECT_EQ(seen, want);

  // A branch with a slash, escaped in the query.
  const json slashed = get("/api/builds?branch=feature%2Fx&limit=2");
  EXPECT_EQ(ids(slashed), (std::vector<int64_t>{k_builds - 2, k_builds - 4}));
  // The branch was decoded to filter by it and must be escaped again in the link.
  EXPECT_NE(last_link.find("&branch=feature%2Fx>"), std::string::npos) << last_link;
}

TEST_F(ApiTest, OneBuildWithItsOutput) {
  // Two finished builds, then the running and the queued one.
  for (int64_t id : {int64_t{0}, int64_t{3}, k_builds - 2, k_builds - 1}) {
    EXPECT_EQ(get("/api/builds/" + std::to_string(id)), expected(id, true)) << id;
  }
  // The output's bytes are escaped as in the file.
  const SentReply reply = client->Get("/api/builds/4");
  // Looks at the raw body, since parsing would undo the escapes and hide a difference. In the raw
  // string each backslash is a literal character.
  EXPECT_NE(reply.body.find(R"("Stdout": "\nout \u003c4\u003e \u0026 \t")"), std::string::npos)
      << reply.body;
  EXPECT_TRUE(reply.body.starts_with("{\n  \"ID\": 4,\n")) << reply.body;
  EXPECT_TRUE(reply.body.ends_with("\n}\n"));
  // An ID that is no number gets the same 404 and body as one without a build.
  for (const std::string id : {"99999", "-1", "abc", "1.0"}) {
    EXPECT_EQ(get("/api/builds/" + id, 404), json({{"error", "build not found"}})) << id;
  }
}

TEST_F(ApiTest, RefusesBadPaging) {
  for (const std::string query : {"limit=0", "limit=-3", "limit=abc", "limit=", "before=x"}) {
    const json error = get("/api/builds?" + query, 400);
    EXPECT_TRUE(error.contains("error")) << query;
  }
}

// Every integer a request carries, at the edges of the 64-bit range and in
// forms a decimal parser might let through: a status for each, and never a
// crash. N is the first ID that has no build. In a query "+1" reads " 1"
// (a plus is a blank there); in a path it is 1.
TEST_F(ApiTest, IntegersInRequests) {
  const std::string n = std::to_string(k_builds);
  const std::string n1 = std::to_string(k_builds + 1);
  const std::string values[] = {
      "-9223372036854775808", "-1",  "0",  "1",   n, n1, "9223372036854775807",
      "9223372036854775808",  "1e3", "+1", "%201"};
  // Sent with the cancel requests so that their status comes from the build number and not from
  // the token check.
  const std::string token = client->service().config.Token;
  struct Case {
    std::string target;  // "#" stands for the value
    http::beast_http::verb method;
    // The routes differ on purpose in this table: text that is no 64-bit integer is 404 under
    // /api/builds/ but 400 under /build/. Builds 0 and 1 have finished, so cancelling them gives
    // 409. The scripts answer 400 even for a valid number without a build.
    int want[11];  // a status per value, in the order above
  } cases[] = {
      {"/api/builds?before=#",
       http::beast_http::verb::get,
       {200, 200, 200, 200, 200, 200, 200, 400, 400, 400, 400}},
      {"/api/builds?limit=#",
       http::beast_http::verb::get,
       {400, 400, 400, 200, 200, 200, 200, 400, 400, 400, 400}},
      {"/api/builds/#",
       http::beast_http::verb::get,
       {404, 404, 200, 200, 404, 404, 404, 404, 404, 200, 404}},
      {"/build/#",
       http::beast_http::verb::get,
       {404, 404, 200, 200, 404, 404, 404, 400, 400, 200, 400}},
      {"/build/#/log",
       http::beast_http::verb::get,
       {404, 404, 200, 200, 404, 404, 404, 400, 400, 200, 400}},
      {"/build/#/cancel?token=" + token,
       http::beast_http::verb::post,
       {404, 404, 409, 409, 404, 404, 404, 400, 400, 409, 400}},
      {"/install.sh?id=#",
       http::beast_http::verb::get,
       {400, 400, 200, 200, 400, 400, 400, 400, 400, 400, 400}},
      {"/test.sh?id=#",
       http::beast_http::verb::get,
       {400, 400, 200, 200, 400, 400, 400, 400, 400, 400, 400}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(values); ++i) {
      std::string target = c.target;
      // Replaces the first '#', which stands before the token in the cancel target.
      target.replace(target.find('#'), 1, values[i]);
      const SentReply reply = client->Send(c.method, target);
      EXPECT_EQ(reply.status, c.want[i]) << target << ": " << reply.body;
    }
  }
  // Out-of-range paging gives empty or clamped pages, not a walk outside the log.
  EXPECT_EQ(get("/api/builds?before=-9223372036854775808"), json::array());
  EXPECT_EQ(get("/api/builds?before=-1"), json::array());
  EXPECT_EQ(ids(get("/api/builds?before=9223372036854775807&limit=1")),
            std::vector<int64_t>{k_builds - 1});
  // The largest 64-bit limit is cut to 1000 like any other above it.
  EXPECT_EQ(get("/api/builds?limit=9223372036854775807").size(), 1000u);
}

}  // namespace
}  // namespace kilnyard
