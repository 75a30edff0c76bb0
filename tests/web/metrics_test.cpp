/*
 * Drives a service through its routes with a client, then parses the /metrics reply and looks up
 * single samples by name and exact labels. The order matters: builds are added first, other
 * requests come next, and the scrape that is checked comes last, because it reports the requests
 * answered before it. Build counts and durations cover the three builds that stop after the client
 * was made, while the running and queued gauges read the log as it stands.
 */
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/formats.h"
#include "support/tempdir.h"
#include "support/web_client.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::MakeBuild;
using testing::Outcome;
using testing::SentReply;

// The value of the sample `name` with `labels`; NaN when there is none.
double sample(const json& samples, const std::string& name, const json& labels = json::object()) {
  // Labels are compared as a whole, so asking without labels finds a sample whose label set is
  // empty. NaN equals nothing, so an EXPECT_EQ on a missing sample fails even where zero is
  // expected.
  for (const auto& s : samples) {
    if (s["name"] == name && s["labels"] == labels) return s["value"].get<double>();
  }
  return std::nan("");
}

size_t sampleLines(const std::string& text) {
  size_t lines = 0;
  size_t begin = 0;
  // A last line without a newline still counts, since a failed find moves begin to the end of the
  // text.
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    if (text[begin] != '#') ++lines;
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

TEST(Metrics, CountsBuildsSinceStartAndRequests) {
  testing::TempDir dir;
  Config config = DefaultConfig();
  config.DataDir = dir.path() + "/data";
  fs::create_directory(config.DataDir);
  testing::RouteClient client(config);
  // Finished before the service started: in the gauges' log, not the counts.
  client.Add(*MakeBuild(0, "main", "2024-01-01T00:00:00Z", Outcome::Passed));
  client.Add(*MakeBuild(1, "main", "2024-01-01T00:00:00Z", Outcome::Failed));
  // Finished since, in 2.5 s, 400 s and 0.2 s.
  const TimePoint now = Now();
  struct Finished {
    int64_t status;
    Nanos took;
  } finished[] = {{0, 2500ms}, {2, 400s}, {-1, 200ms}};
  for (const auto& f : finished) {
    auto b = MakeBuild(2, "main", "2024-01-01T00:00:00Z", Outcome::Passed);
    // Status, both times and duration are overwritten together so that they agree: the 400 s build
    // starts 400 s before now, and all three stop at now.
    b->StatusCode = f.status;
    b->StartedAt = now - f.took;
    b->StoppedAt = now;
    b->Duration = f.took;
    client.Add(*b);
  }
  client.Add(*MakeBuild(5, "main", "2024-01-01T00:00:00Z", Outcome::Running));
  auto queued = MakeBuild(6, "main", "2024-01-01T00:00:00Z", Outcome::Running);
  // Without a start time the build counts as queued and not as running.
  queued->StartedAt.reset();
  client.Add(*queued);

  client.Get("/badge/main.svg");
  client.Get("/badge/main.png");
  client.Get("/nothing/here");
  // The doubled slash is answered with a 301 and counted under an empty route label.
  client.Get("//metrics");
  // This earlier scrape is the one that the checked reply reports as GET /metrics.
  client.Get("/metrics");
  const SentReply reply = client.Get("/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  auto parsed = testing::ParsePrometheus(reply.body);
  ASSERT_TRUE(parsed.ok()) << parsed.error() << "\n" << reply.body;
  const json& samples = *parsed;
  // Every sample line made it through the parser.
  EXPECT_EQ(samples.size(), sampleLines(reply.body)) << reply.body;

  EXPECT_EQ(sample(samples, "kilnyard_builds_total", {{"status", "success"}}), 1);
  // Exit status 2 and the -1 build both count as failures.
  EXPECT_EQ(sample(samples, "kilnyard_builds_total", {{"status", "failure"}}), 2);
  EXPECT_EQ(sample(samples, "kilnyard_builds_running"), 1);
  EXPECT_EQ(sample(samples, "kilnyard_builds_queued"), 1);
  const std::string h = "kilnyard_build_duration_seconds";
  // Buckets are cumulative: 0.2 s is within 1, 2.5 s joins it within 5, and 400 s appears from 600
  // on, so 300 still shows two.
  EXPECT_EQ(sample(samples, h + "_bucket", {{"le", "1"}}), 1);
  EXPECT_EQ(sample(samples, h + "_bucket", {{"le", "5"}}), 2);
  EXPECT_EQ(sample(samples, h + "_bucket", {{"le", "300"}}), 2);
  EXPECT_EQ(sample(samples, h + "_bucket", {{"le", "600"}}), 3);
  EXPECT_EQ(sample(samples, h + "_bucket", {{"le", "+Inf"}}), 3);
  EXPECT_EQ(sample(samples, h + "_count"), 3);
  EXPECT_DOUBLE_EQ(sample(samples, h + "_sum"), 402.7);
  EXPECT_EQ(sample(samples, "kilnyard_db_bytes"),
            static_cast<double>(fs::file_size(config.DataDir + "/db.json")));

  const std::string r = "kilnyard_http_requests_total";
  EXPECT_EQ(sample(samples, r, {{"route", "GET /badge/{branch...}"}, {"code", "200"}}), 1);
  EXPECT_EQ(sample(samples, r, {{"route", "GET /badge/{branch...}"}, {"code", "404"}}), 1);
  EXPECT_EQ(sample(samples, r, {{"route", "/"}, {"code", "200"}}), 1);
  EXPECT_EQ(sample(samples, r, {{"route", ""}, {"code", "301"}}), 1);
  // The scrape being answered is counted once it is sent.
  EXPECT_EQ(sample(samples, r, {{"route", "GET /metrics"}, {"code", "200"}}), 1);
  for (const auto& s : samples) {
    EXPECT_TRUE(s["family"].get<std::string>().starts_with("kilnyard_")) << s;
  }
}

}  // namespace
}  // namespace kilnyard
