// The team-tool routes on the real server: a forge's push webhook starting a
// build, then the JSON API, the badge and the metrics reporting it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/build_server.h"
#include "support/fixture_repo.h"
#include "support/formats.h"
#include "support/seeded_server.h"
#include "support/web_client.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BuildServer;
using testing::BuildServerOptions;
using testing::HttpReply;
using testing::HttpRequest;

// The tests give this value to the server as WebhookSecret and also key their own HMACs with it,
// so a signature fits only while both uses stay the same.
constexpr const char* k_secret = "e2e-hook-secret";

class HooksE2ETest : public testing::FixtureRepoSuite {};

// Returns the value of the first sample whose name and whole label set match. Labels are compared
// as complete JSON objects, so a partial set finds nothing, and leaving them out matches only a
// sample whose labels are empty. A missing sample gives -1, which lets a check for 0 also prove
// that the series is exported.
double sample(const json& samples, const std::string& name, const json& labels = json::object()) {
  for (const auto& s : samples) {
    if (s["name"] == name && s["labels"] == labels) return s["value"].get<double>();
  }
  return -1;
}

TEST_F(HooksE2ETest, PushHookBuildsAndTheToolsReportIt) {
  BuildServerOptions options;
  options.locator = repo->url;
  options.settings = {{"WebhookSecret", k_secret}};
  BuildServer kiln(options);

  auto body = ReadFile(testing::SourceDir() + "/tests/web/hooks/github-push.json");
  ASSERT_TRUE(body.ok()) << body.error();
  // The HMAC covers the exact bytes that are posted, so the body must go out just as it was read.
  const std::string signature = "sha256=" + HexEncode(HmacSha256(k_secret, *body));
  HttpReply pushed = HttpRequest(kiln.port, "POST", "/hooks/push",
                                 {{"Content-Type", "application/json"},
                                  {"X-GitHub-Event", "push"},
                                  {"X-Hub-Signature-256", signature}},
                                 *body);
  ASSERT_EQ(pushed.status, 202) << pushed.body;
  // The database starts empty, so the pushed build gets ID 0 and the later one for "fail" gets ID
  // 1.
  EXPECT_EQ(pushed.Header("location"), "/build/0");
  // One added newline changes the digest, so the signature made for the original body no longer
  // fits and the answer is 401.
  HttpReply refused = HttpRequest(
      kiln.port, "POST", "/hooks/push",
      {{"Content-Type", "application/json"}, {"X-Hub-Signature-256", signature}}, *body + "\n");
  EXPECT_EQ(refused.status, 401);
  // A second build, this one failing, gives the API, the badges and the counters one of each
  // outcome to report.
  ASSERT_EQ(
      kiln.Get("/build?branch=fail&token=" + std::string(testing::k_build_server_token)).status,
      202);
  // Both builds must be over before anything is read: the exact totals and the zero running and
  // queued gauges below depend on it.
  ASSERT_EQ(kiln.WaitFinished(2).size(), 2u);

  // The JSON API.
  const HttpReply list = kiln.Get("/api/builds");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.Header("content-type"), "application/json");
  const json builds = json::parse(list.body);
  ASSERT_EQ(builds.size(), 2u);
  // The list runs from newest to oldest: index 0 holds build 1 ("fail") and index 1 holds build 0
  // ("main").
  EXPECT_EQ(builds[0]["Branch"], "fail");
  EXPECT_EQ(builds[0]["Status"], "failure");
  EXPECT_EQ(builds[1]["Branch"], "main");
  EXPECT_EQ(builds[1]["Status"], "success");
  EXPECT_EQ(builds[1]["Commit"]["Hash"], repo->Tip("main"));
  // The list leaves the build output out; the single-build route below carries it.
  EXPECT_FALSE(builds[1].contains("Stdout"));
  const json one = json::parse(kiln.Get("/api/builds/0").body);
  // Once parsed, the output has its markup characters as make printed them, not as HTML entities.
  EXPECT_NE(one["Stdout"].get<std::string>().find("building main <b>&"), std::string::npos);

  // The badges.
  const HttpReply passing = kiln.Get("/badge/main.svg");
  EXPECT_EQ(passing.Header("content-type"), "image/svg+xml");
  EXPECT_NE(passing.body.find(">passing<"), std::string::npos);
  EXPECT_NE(kiln.Get("/badge/fail.svg").body.find(">failing<"), std::string::npos);
  // This test builds nothing on "topic", so its badge has no result to show.
  EXPECT_NE(kiln.Get("/badge/topic.svg").body.find(">unknown<"), std::string::npos);

  // The metrics.
  const HttpReply metrics = kiln.Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  auto parsed = testing::ParsePrometheus(metrics.body);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const json& samples = *parsed;
  EXPECT_EQ(sample(samples, "kilnyard_builds_total", {{"status", "success"}}), 1);
  EXPECT_EQ(sample(samples, "kilnyard_builds_total", {{"status", "failure"}}), 1);
  EXPECT_EQ(sample(samples, "kilnyard_builds_running"), 0);
  EXPECT_EQ(sample(samples, "kilnyard_builds_queued"), 0);
  EXPECT_EQ(sample(samples, "kilnyard_build_duration_seconds_count"), 2);
  EXPECT_GT(sample(samples, "kilnyard_build_duration_seconds_sum"), 0);
  // The metric is compared with the file's size read afterwards, which works because no build is
  // left to change db.json in between.
  EXPECT_EQ(sample(samples, "kilnyard_db_bytes"),
            static_cast<double>(fs::file_size(kiln.Data() + "/db.json")));
  const std::string r = "kilnyard_http_requests_total";
  EXPECT_EQ(sample(samples, r, {{"route", "/hooks/push"}, {"code", "202"}}), 1);
  EXPECT_EQ(sample(samples, r, {{"route", "/hooks/push"}, {"code", "401"}}), 1);
  EXPECT_EQ(sample(samples, r, {{"route", "/build"}, {"code", "202"}}), 1);
  // The label holds the route's pattern, not the requested path, so the main, fail and topic
  // badges add up to 3 in one series.
  EXPECT_EQ(sample(samples, r, {{"route", "GET /badge/{branch...}"}, {"code", "200"}}), 3);
}

TEST_F(HooksE2ETest, APushAskingToSkipStartsNothing) {
  BuildServerOptions options;
  options.locator = repo->url;
  options.settings = {{"WebhookSecret", k_secret}};
  BuildServer kiln(options);
  auto body = ReadFile(testing::SourceDir() + "/tests/web/hooks/github-push.json");
  ASSERT_TRUE(body.ok()) << body.error();
  json doc = json::parse(*body);
  // Editing the message and dumping the document again gives different bytes from the file, so the
  // signature below is computed over the dumped text.
  doc["head_commit"]["message"] = "Tidy the docs\n\n[skip ci]\n";
  const std::string skipped = doc.dump();
  HttpReply pushed =
      HttpRequest(kiln.port, "POST", "/hooks/push",
                  {{"Content-Type", "application/json"},
                   {"X-GitHub-Event", "push"},
                   {"X-Hub-Signature-256", "sha256=" + HexEncode(HmacSha256(k_secret, skipped))}},
                  skipped);
  EXPECT_EQ(pushed.status, 204) << pushed.body;
  // An accepted push could still have recorded a build; the empty array on disk shows that none
  // was.
  EXPECT_EQ(ReadFile(kiln.Data() + "/db.json").value(), "[]\n");
  EXPECT_TRUE(kiln.server->WaitForLog("skipped", std::chrono::seconds(5))) << kiln.server->Stderr();
}

// With no WebhookSecret in the settings the hook route answers 404, and the build list stays
// empty.
TEST_F(HooksE2ETest, NoSecretNoHook) {
  BuildServerOptions options;
  options.locator = repo->url;
  BuildServer kiln(options);
  const HttpReply reply =
      HttpRequest(kiln.port, "POST", "/hooks/push",
                  {{"X-Gitlab-Token", ""}, {"Content-Type", "application/json"}},
                  R"({"ref": "refs/heads/main"})");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(kiln.Get("/api/builds").body, "[]\n");
}

TEST(HooksRestartE2ETest, BuildsEndedAtStartAreNotCountedAsFinished) {
  testing::SeededServerOptions options;
  options.builds = {
      testing::MakeBuild(0, "main", "2025-03-07T14:05:09Z", testing::Outcome::Passed),
      testing::MakeBuild(1, "main", "2025-03-07T14:06:09Z", testing::Outcome::Running)};
  testing::SeededServer kiln(options);
  ASSERT_TRUE(kiln.ok()) << kiln.server->Stderr();
  // The run the server was stopped in never finished: a failure now.
  const json interrupted = json::parse(kiln.Get("/api/builds/1").body);
  EXPECT_EQ(interrupted["Status"], "failure");
  EXPECT_EQ(interrupted["StatusCode"], -1);
  auto parsed = testing::ParsePrometheus(kiln.Get("/metrics").body);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // The value 0, as opposed to -1, means the failure series is present but the interrupted build
  // was not added to it.
  EXPECT_EQ(sample(*parsed, "kilnyard_builds_total", {{"status", "failure"}}), 0);
  EXPECT_EQ(sample(*parsed, "kilnyard_builds_running"), 0);
  // Neither seeded build adds a duration, not even the passed one: builds loaded from the database
  // are left out of the count.
  EXPECT_EQ(sample(*parsed, "kilnyard_build_duration_seconds_count"), 0);
}

}  // namespace
}  // namespace kilnyard
