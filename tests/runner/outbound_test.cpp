/*
 * Checks the queue that posts forge statuses and notifications, against a local HTTP receiver that
 * records requests and answers with chosen codes. A test reports a build's events to Outbound as
 * they happen in the log; the requests go out in the background, and the outcome of a forge post
 * is written to the build's ForgeStatusPosted. So the tests wait for requests at the receiver,
 * poll the log for the note, or stop the queue before they count. The log must outlive the queue
 * that writes to it.
 */
#include "runner/outbound.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "runner/notify.h"
#include "support/receiver.h"
#include "support/tempdir.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using nlohmann::json;
using testing::ReceivedRequest;
using testing::Receiver;

// A log in a temp dir and the settings of a queue that posts to a receiver.
struct Fixture {
  // A constructor cannot use ASSERT, which returns from the function, so a failed load is noted
  // and the test goes on. The URL ends in a slash, and the page links expected below must not have
  // it doubled.
  Fixture() {
    EXPECT_TRUE(log.Load());
    config.PublicURL = "https://ci.example.org/";
  }

  // A build of `branch` appended to the log.
  std::shared_ptr<const Build> append(const std::string& branch) {
    // The same commit is used for each build, so the status posts of one forge share one target
    // path.
    Build build;
    build.Branch = branch;
    build.Commit = Commit{"0123456789abcdef0123456789abcdef01234567", {}, "m", "a", {}};
    auto appended = log.Append(std::move(build));
    EXPECT_TRUE(appended);
    return *appended;
  }

  // Tell `out` of a whole build that ends with `code`.
  std::shared_ptr<const Build> run(Outbound& out, const std::string& branch, int64_t code) {
    // The log changes before each event is reported, so the queue is handed the record as it
    // stands at that step. The returned record is read before the posts are done and may lack
    // their note; read the log again for it.
    auto build = append(branch);
    out.Queued(build);
    out.Started(log.Start(build->ID));
    EXPECT_TRUE(log.Finish(build->ID, code, "\nout\n"));
    auto done = log.Get(build->ID);
    out.Ended(done);
    return done;
  }

  // The ForgeStatusPosted of build `id` once it is `want` (or 30 s passed).
  std::string noted(int64_t id, const std::string& want) {
    // The note is written after the reply arrives, so it has to be polled, 3000 times 10 ms. On a
    // timeout the last value seen is returned, so the failed comparison shows it.
    std::string seen;
    for (int i = 0; i < 3000; ++i) {
      auto record = log.Get(id);
      seen = record && record->ForgeStatusPosted ? *record->ForgeStatusPosted : "";
      if (seen == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  testing::TempDir dir;
  BuildLog log{dir.path()};
  Config config = DefaultConfig();
};

Outbound::Limits quick() {
  Outbound::Limits limits;
  // A short wait between tries keeps the retry cases quick, while 5 seconds is ample for a local
  // reply.
  limits.backoff = std::chrono::milliseconds(10);
  limits.timeout = std::chrono::milliseconds(5000);
  return limits;
}

TEST(Outbound, PostsEachForgesStatusesInOrder) {
  struct Case {
    std::string forge;
    std::string repo;
    std::string path;  // before the hash
    std::string auth_header;
    std::string auth_value;
    std::string context_key;
    std::vector<std::string> passing;
    std::vector<std::string> failing;
  };
  // The forges differ in path, token header, the key for the context and the state words. GitLab
  // takes the project as one path segment, so its slash is sent as %2F; it also has a "running"
  // state, where the other two repeat "pending".
  const Case cases[] = {
      {"github",
       "owner/name",
       "/api/repos/owner/name/statuses/",
       "authorization",
       "Bearer tok-1",
       "context",
       {"pending", "pending", "success"},
       {"pending", "pending", "failure"}},
      {"gitea",
       "owner/name",
       "/api/repos/owner/name/statuses/",
       "authorization",
       "token tok-1",
       "context",
       {"pending", "pending", "success"},
       {"pending", "pending", "failure"}},
      {"gitlab",
       "group/project",
       "/api/projects/group%2Fproject/statuses/",
       "private-token",
       "tok-1",
       "name",
       {"pending", "running", "success"},
       {"pending", "running", "failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forge);
    Receiver receiver;
    Fixture f;
    // The file ends in a newline but the expected header value does not: the token has to be
    // trimmed before use.
    ASSERT_TRUE(WriteFile(f.dir.path() + "/token", "tok-1\n", 0600));
    f.config.ForgeStatus = c.forge;
    f.config.ForgeURL = receiver.URL() + "/api/";
    f.config.ForgeRepo = c.repo;
    f.config.ForgeTokenFile = f.dir.path() + "/token";
    f.config.ForgeContext = "ci/kiln";
    Outbound out(f.config, f.log, quick());
    // Each run reports three events, so two builds make six requests: 0 to 2 for the passing
    // build, 3 to 5 for the failing one.
    auto passed = f.run(out, "main", 0);
    auto failed = f.run(out, "main", 2);
    const auto got = receiver.WaitFor(6);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
      const ReceivedRequest& r = got[i];
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, c.path + passed->Commit->Hash);
      EXPECT_EQ(r.Header(c.auth_header), c.auth_value);
      EXPECT_EQ(r.Header("content-type"), "application/json");
      const json body = json::parse(r.body);
      // The remainder picks the event within its build: request 4 is the failing build's second,
      // index 4 % 3 = 1.
      EXPECT_EQ(body["state"], (i < 3 ? c.passing : c.failing)[i % 3]) << r.body;
      const std::string page =
          i < 3 ? "https://ci.example.org/build/0" : "https://ci.example.org/build/1";
      EXPECT_EQ(body["target_url"], page);
      EXPECT_EQ(body[c.context_key], "ci/kiln");
      EXPECT_TRUE(body["description"].is_string());
    }
    EXPECT_EQ(f.noted(0, c.passing[2] + " posted"), c.passing[2] + " posted");
    EXPECT_EQ(f.noted(1, c.failing[2] + " posted"), c.failing[2] + " posted");
  }
}

TEST(Outbound, RetriesServerErrorsAndNotesTheLastOutcome) {
  struct Case {
    std::vector<int> statuses;
    size_t attempts;
    std::string noted;
  };
  // Server errors and 429 are tried again, a 404 is not. The receiver goes on giving its last code
  // when the list runs out, so a single 503 answers all four tries.
  const Case cases[] = {
      {{500, 500, 201}, 3, "pending posted"},
      {{429, 201}, 2, "pending posted"},
      {{503}, 4, "failed: 503 {}"},  // the first try and three more
      {{404}, 1, "failed: 404 {}"},  // not worth repeating
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noted);
    Receiver receiver(c.statuses);
    Fixture f;
    f.config.ForgeStatus = "github";
    f.config.ForgeURL = receiver.URL();
    f.config.ForgeRepo = "o/r";
    Outbound out(f.config, f.log, quick());
    auto build = f.append("main");
    out.Queued(build);
    EXPECT_EQ(f.noted(build->ID, c.noted), c.noted);
    // The count is taken after the queue has stopped, so a try too many would be in it, and the
    // receiver needs no further wait.
    out.Stop(std::chrono::seconds(5));
    EXPECT_EQ(receiver.WaitFor(c.attempts, std::chrono::milliseconds(0)).size(), c.attempts);
  }
}

TEST(Outbound, ReceiverThatNeverAnswersHoldsNothingUp) {
  // An empty list of codes makes a receiver that takes requests but never replies, unlike the
  // default one.
  Receiver silent(std::vector<int>{});
  Fixture f;
  f.config.ForgeStatus = "github";
  f.config.ForgeURL = silent.URL();
  f.config.ForgeRepo = "o/r";
  Outbound::Limits limits = quick();
  // Three events with one try of 200 ms each take about 0.6 seconds in all.
  limits.timeout = std::chrono::milliseconds(200);
  limits.retries = 0;
  {
    Outbound out(f.config, f.log, limits);
    auto build = f.run(out, "main", 0);
    // The three events were each given up on in turn.
    ASSERT_EQ(silent.WaitFor(3).size(), 3u);
    out.Stop(std::chrono::seconds(10));
    // The record returned by run may be older than the note, so the log is read again after the
    // stop.
    const auto noted = f.log.Get(build->ID)->ForgeStatusPosted;
    ASSERT_TRUE(noted);
    EXPECT_TRUE(noted->starts_with("failed: no reply from 127.0.0.1:")) << *noted;
  }
  // With the real deadline, a stop cuts the request in flight short and drops
  // what waits behind it (the test would otherwise wait 10 s per event).
  Outbound out(f.config, f.log, Outbound::Limits{});
  for (int i = 0; i < 5; ++i) f.run(out, "main", 0);
  // The block above left three requests at the receiver, so waiting for a fourth waits until this
  // queue has one in flight.
  ASSERT_FALSE(silent.WaitFor(4).empty());
  out.Stop(std::chrono::milliseconds(0));
}

TEST(Outbound, AnnouncesFailuresAndFixesSigned) {
  Receiver receiver;
  Fixture f;
  f.config.NotifyURL = receiver.URL() + "/notify";
  f.config.NotifySecret = "hook-secret";
  Outbound out(f.config, f.log, quick());
  f.run(out, "main", 2);    // 0: failure
  f.run(out, "main", 0);    // 1: fixed
  f.run(out, "main", 0);    // 2: success, not announced
  // The topic branch has no build before this one, so its previous status is null although main
  // has three. The code -1 is announced as a failure.
  f.run(out, "topic", -1);  // 3: cancelled: a failure
  // Given time, the stop lets the waiting posts go out before it returns, so the receiver can be
  // read at once. A stop with 0 ms, as in the case above, drops them.
  out.Stop(std::chrono::seconds(10));
  const auto got = receiver.WaitFor(3, std::chrono::milliseconds(0));
  ASSERT_EQ(got.size(), 3u);
  // Each pair is the build ID and its previous status, where an empty json is null. Build 2 is
  // missing because a success after a success is not announced.
  const std::pair<int64_t, json> expected[] = {{0, json()}, {1, json("failure")}, {3, json()}};
  for (size_t i = 0; i < got.size(); ++i) {
    const ReceivedRequest& r = got[i];
    EXPECT_EQ(r.target, "/notify");
    const std::string signature = r.Header("x-kilnyard-signature-256");
    ASSERT_TRUE(signature.starts_with("sha256=")) << signature;
    EXPECT_TRUE(HmacSha256HexMatches("hook-secret", r.body, signature.substr(7)));
    const json body = json::parse(r.body);
    EXPECT_EQ(body["id"], expected[i].first);
    EXPECT_EQ(body["previous_status"], expected[i].second) << r.body;
    EXPECT_EQ(body["status"], i == 1 ? "success" : "failure");
  }
  // Nothing about the forge was posted or noted.
  EXPECT_FALSE(f.log.Get(0)->ForgeStatusPosted);
}

}  // namespace
}  // namespace kilnyard
