/*
 * Posts push deliveries in the style of GitHub, Gitea and GitLab to /hooks/push and checks which
 * of them start a build. Bodies come from stored samples, some changed by a JSON merge patch, and
 * the header helpers then sign the finished text or add the shared token. post() sends the pair to
 * the service, and the tests compare the reply with the growth of the build log. Repeated
 * deliveries are tested through the route and also directly on Deliveries, with made-up times in
 * place of waiting.
 */
#include "web/webhook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "store/config.h"
#include "support/fixture_repo.h"
#include "support/server.h"
#include "support/web_client.h"
#include "util/digest.h"
#include "util/escape.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
namespace beast_http = boost::beast::http;
using namespace std::chrono_literals;
using testing::RouteClient;
using testing::SentReply;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* k_secret = "hook-s3cret";

// A push body as a forge sends it, from tests/web/hooks.
std::string fixture(const std::string& name) {
  // A file that cannot be read fails the test without stopping it; the caller then goes on with an
  // empty body.
  auto text = ReadFile(testing::SourceDir() + "/tests/web/hooks/" + name);
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : "";
}

// `name` with `change` applied to its JSON.
std::string changed(const std::string& name, const nlohmann::json& change) {
  // A merge patch merges nested objects key by key but replaces arrays whole, so a new "commits"
  // list leaves none of the old commits. The result is written out afresh and differs in its bytes
  // from the sample, so it has to be signed after this call.
  nlohmann::json doc = nlohmann::json::parse(fixture(name));
  doc.merge_patch(change);
  return doc.dump(2);
}

// The HMAC covers the exact bytes of `body`, keyed with `secret`, and is written in hex. Passing
// another secret gives a well-formed signature that must be refused.
std::string signature(const std::string& body, const std::string& secret = k_secret) {
  return HexEncode(HmacSha256(secret, body));
}

// The headers each forge sends with `body`.
Headers github(const std::string& body, const std::string& event = "push") {
  // The order matters here and in gitea(): tests drop or alter headers by position, with the event
  // first and the content type last.
  return {{"X-GitHub-Event", event},
          {"X-Hub-Signature-256", "sha256=" + signature(body)},
          {"Content-Type", "application/json"}};
}
Headers gitea(const std::string& body) {
  return {{"X-Gitea-Event", "push"},
          {"X-GitHub-Event", "push"},
          {"X-Gitea-Signature", signature(body)},
          {"X-Hub-Signature-256", "sha256=" + signature(body)},
          {"Content-Type", "application/json"}};
}
// GitLab's header carries the shared secret itself, so unlike the other two helpers this one does
// not depend on the body.
Headers gitlab(const std::string& token = k_secret, const std::string& event = "Push Hook") {
  return {
      {"X-Gitlab-Event", event}, {"X-Gitlab-Token", token}, {"Content-Type", "application/json"}};
}

class WebhookTest : public testing::FixtureRepoSuite {
 protected:
  void SetUp() override {
    Config config = DefaultConfig();
    config.RepoLocator = repo->url;
    config.RepoName = "fixture";
    config.DataDir = dir.path() + "/data";
    config.WebhookSecret = k_secret;
    fs::create_directory(config.DataDir);
    make(config);
  }
  // The old client lives until the new one is constructed, both over the same directory. The one
  // test that calls this again has started no build by then.
  void make(const Config& config) { client = std::make_unique<RouteClient>(config); }

  SentReply post(const std::string& body, const Headers& headers,
                 beast_http::verb method = beast_http::verb::post) const {
    beast_http::request<beast_http::string_body> message{method, "/hooks/push", 11};
    message.set(beast_http::field::host, "ci.example");
    // set() replaces a field of the same name, so a header listed twice would be sent once, with
    // the last value.
    for (const auto& [name, value] : headers) message.set(name, value);
    message.body() = body;
    // Derives Content-Length from the body, so it has to follow the assignment above.
    message.prepare_payload();
    return client->Send(std::move(message));
  }

  // A 202 comes back while the build is still running in `dir`, so the directory must stay until
  // the builds are done.
  void TearDown() override { EXPECT_TRUE(client->WaitForBuilds(60s)) << "builds still running"; }

  testing::TempDir dir;
  std::unique_ptr<RouteClient> client;
};

TEST_F(WebhookTest, ForgesPushesPingsTagsAndDeletions) {
  const std::string gh = fixture("github-push.json");
  const std::string ge = fixture("gitea-push.json");
  const std::string gl = fixture("gitlab-push.json");
  const std::string ping = fixture("github-ping.json");
  const std::string gh_tag = changed("github-push.json", {{"ref", "refs/tags/v1.0"}});
  // A deletion shows as a new commit ID of forty zeros. The GitHub body also sets "deleted"; the
  // Gitea and GitLab ones below have to be recognised by the zeros alone.
  const std::string gh_deleted = changed(
      "github-push.json", {{"deleted", true}, {"after", std::string(40, '0')}, {"commits", {}}});
  const std::string ge_deleted =
      changed("gitea-push.json", {{"after", std::string(40, '0')}, {"commits", {}}});
  const std::string gl_deleted = changed("gitlab-push.json", {{"after", std::string(40, '0')}});
  const std::string gl_tag = changed("gitlab-push.json", {{"ref", "refs/tags/v1.0"}});
  const std::string no_branch = changed("github-push.json", {{"ref", "refs/heads/nosuch"}});
  // The head commit's message decides: GitHub sends it as head_commit, the
  // others only as the last of commits.
  using nlohmann::json;
  const std::string gh_skip =
      changed("github-push.json", {{"head_commit", {{"message", "wip\n\n[skip ci]"}}}});
  // Here only the commits list holds the marker and head_commit is left as in the sample, so the
  // push must still build.
  const std::string gh_head_builds =
      changed("github-push.json", {{"commits", json::array({json{{"message", "x [skip ci]"}}})}});
  const std::string ge_skip =
      changed("gitea-push.json",
              {{"commits",
                json::array({json{{"message", "first"}}, json{{"message", "docs [ci skip]\n"}}})}});
  // The marker is in the first of two commits and the last is "new work", so this push builds too.
  const std::string gl_older_skip =
      changed("gitlab-push.json", {{"commits", json::array({json{{"message", "old [skip ci]"}},
                                                            json{{"message", "new work"}}})}});
  // The JSON is full of characters such as `&`, `=` and quotes that could break up a form, so it
  // is escaped as one value.
  const std::string form = "payload=" + QueryEscape(gh);
  const std::string form_ping = "payload=" + QueryEscape(ping);
  // The signature is made over the encoded form, which is what the receiver gets as the body.
  Headers form_headers = github(form);
  // The last header is Content-Type, which tells the handler to take the JSON out of the form.
  form_headers.back().second = "application/x-www-form-urlencoded";
  Headers form_ping_headers = github(form_ping, "ping");
  form_ping_headers.back().second = "application/x-www-form-urlencoded";
  // Signed over the JSON inside the form rather than the body as sent.
  Headers form_inner_signed = github(gh);
  form_inner_signed.back().second = "application/x-www-form-urlencoded";
  Headers no_event = github(gh);
  // Drops X-GitHub-Event, leaving the signature and the content type.
  no_event.erase(no_event.begin());
  Headers gitea_only = gitea(ge);
  // Position 3 is X-Hub-Signature-256, so only Gitea's own signature is left.
  gitea_only.erase(gitea_only.begin() + 3);
  Headers gitea_bad_but_hub_good = gitea(ge);
  // Position 2 is X-Gitea-Signature, now made with another secret, while the hub signature stays
  // valid. One good signature is enough, so this request is accepted.
  gitea_bad_but_hub_good[2].second = signature(ge, "other");

  // 202 is a build, 204 a genuine delivery with nothing to build, 401 a failed check of the secret
  // and 400 a body or event that cannot be used. The near misses matter most among the 401 rows:
  // one added blank spoils the signature, and "hook-s3cre" is one character short of the token.
  // The rows carry no delivery ID, so the same body may start a build more than once.
  struct Case {
    std::string name;
    std::string body;
    Headers headers;
    int status;
    std::string branch;  // built, for 202
  } cases[] = {
      {"github push", gh, github(gh), 202, "main"},
      {"gitea push", ge, gitea(ge), 202, "topic"},
      {"gitea signature alone", ge, gitea_only, 202, "topic"},
      {"gitlab push", gl, gitlab(), 202, "feature/x"},
      {"form-encoded push", form, form_headers, 202, "main"},
      {"push without an event header", gh, no_event, 202, "main"},
      {"one valid signature of two", ge, gitea_bad_but_hub_good, 202, "topic"},
      {"github, only an older commit skips", gh_head_builds, github(gh_head_builds), 202, "main"},
      {"gitlab, only an older commit skips", gl_older_skip, gitlab(), 202, "feature/x"},

      {"no authentication", gh, {{"X-GitHub-Event", "push"}}, 401, ""},
      {"github, other secret",
       gh,
       {{"X-Hub-Signature-256", "sha256=" + signature(gh, "x")}},
       401,
       ""},
      {"github, hex without sha256=", gh, {{"X-Hub-Signature-256", signature(gh)}}, 401, ""},
      {"github, signature of another body", gh + " ", github(gh), 401, ""},
      {"gitea, other secret", ge, {{"X-Gitea-Signature", signature(ge, "x")}}, 401, ""},
      {"gitlab, wrong token", gl, gitlab("hook-s3cre"), 401, ""},
      {"gitlab, empty token", gl, gitlab(""), 401, ""},
      {"form, inner JSON signed", form, form_inner_signed, 401, ""},

      {"github ping", ping, github(ping, "ping"), 204, ""},
      {"form-encoded ping", form_ping, form_ping_headers, 204, ""},
      {"ping without an event header",
       ping,
       {{"X-Hub-Signature-256", "sha256=" + signature(ping)}},
       204,
       ""},
      {"github tag push", gh_tag, github(gh_tag), 204, ""},
      {"github branch deletion", gh_deleted, github(gh_deleted), 204, ""},
      {"gitea branch deletion", ge_deleted, gitea(ge_deleted), 204, ""},
      {"gitlab branch deletion", gl_deleted, gitlab(), 204, ""},
      {"gitlab tag push", gl_tag, gitlab(k_secret, "Tag Push Hook"), 204, ""},
      {"github push with [skip ci]", gh_skip, github(gh_skip), 204, ""},
      {"gitea push with [ci skip]", ge_skip, gitea(ge_skip), 204, ""},

      {"not JSON", "{\"ref\": ", github("{\"ref\": "), 400, ""},
      {"JSON array", "[]", github("[]"), 400, ""},
      {"no ref", R"({"zen": "x"})", github(R"({"zen": "x"})"), 400, ""},
      {"ref not a string", R"({"ref": 1})", github(R"({"ref": 1})"), 400, ""},
      {"another event", gh, github(gh, "issues"), 400, ""},
      {"form without payload",
       "x=1",
       {{"X-Hub-Signature-256", "sha256=" + signature("x=1")},
        {"Content-Type", "application/x-www-form-urlencoded"}},
       400,
       ""},
      {"a branch the repository lacks", no_branch, github(no_branch), 400, ""},
  };
  // The number of builds accepted so far, which is also the ID that the next one must get.
  size_t builds = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SentReply reply = post(c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const BuildList log = client->service().log.Snapshot();
    if (c.status == 202) {
      // Must hold before back() is called below.
      ASSERT_EQ(log.size(), builds + 1);
      // The same record as the token trigger makes.
      const Build& b = *log.back();
      EXPECT_EQ(b.ID, static_cast<int64_t>(builds));
      EXPECT_EQ(b.Branch, c.branch);
      EXPECT_EQ(b.Slug, "build-" + c.branch + "-" + repo->Tip(c.branch));
      // A hook is answered with the page of the new build itself, where the token trigger's
      // Location is just "/".
      EXPECT_EQ(reply.Header("location"), "/build/" + std::to_string(b.ID));
      ++builds;
    } else {
      // A refused or ignored delivery must leave the log as it was.
      ASSERT_EQ(log.size(), builds);
    }
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "not authorized to do that!\n");
    }
    if (c.status == 204) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // The trigger's own message for a branch that cannot be cloned.
  EXPECT_EQ(post(no_branch, github(no_branch)).body.rfind("failed to initialize new build: ", 0),
            0u);
}

TEST_F(WebhookTest, OffWithoutASecretAndPostOnly) {
  const std::string gh = fixture("github-push.json");
  // The signature is valid in both requests, so the method alone is the reason for the refusal.
  EXPECT_EQ(post(gh, github(gh), beast_http::verb::get).status, 405);
  EXPECT_EQ(post(gh, github(gh), beast_http::verb::put).Header("allow"), "POST");

  // The handler holds to the 1 MiB cap even if the server let more through.
  const std::string big(1024 * 1024 + 1, ' ');
  // The body is 1048577 bytes, one over the cap, and properly signed. Being all blanks it is no
  // JSON either, so the 413 shows that the size is judged before the content.
  EXPECT_EQ(post(big, github(big)).status, 413);

  Config config = client->service().config;
  config.WebhookSecret = "";
  make(config);
  // An empty token would equal the empty secret, so the route has to be off altogether instead of
  // comparing the two. The former secret gets the same 404.
  for (const std::string& token : {std::string(""), std::string(k_secret)}) {
    const SentReply reply = post(gh, gitlab(token));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
  }
  EXPECT_TRUE(client->service().log.Snapshot().empty());
}

// A delivery that a forge sends again starts no second build; only one that
// started a build counts as delivered.
TEST_F(WebhookTest, RepeatedDeliveriesStartOneBuild) {
  const std::string gh = fixture("github-push.json");
  const std::string ge = fixture("gitea-push.json");
  const std::string gl = fixture("gitlab-push.json");
  // Takes the headers by value and returns the extended copy, so the caller's list is not changed.
  auto with = [](Headers headers, const std::string& name, const std::string& id) {
    headers.emplace_back(name, id);
    return headers;
  };
  // The rows build on each other. "d1" from GitHub does not block "d1" from Gitea, since an ID
  // counts only within its own forge. "d2" is first refused with 401 and then accepted, so a
  // failed delivery leaves its ID free to be sent again. The last two rows have no ID and cannot
  // be told apart from new pushes, so both build.
  struct Case {
    std::string body;
    Headers headers;
    int status;
  } cases[] = {
      {gh, with(github(gh), "X-GitHub-Delivery", "d1"), 202},
      {gh, with(github(gh), "X-GitHub-Delivery", "d1"), 200},
      {ge, with(gitea(ge), "X-Gitea-Delivery", "d1"), 202},  // another forge's ID
      {ge, with(gitea(ge), "X-Gitea-Delivery", "d1"), 200},
      {gl, with(gitlab(), "X-Gitlab-Event-UUID", "u1"), 202},
      {gl, with(gitlab(), "X-Gitlab-Event-UUID", "u1"), 200},
      {gh, with({{"X-GitHub-Event", "push"}}, "X-GitHub-Delivery", "d2"), 401},
      {gh, with(github(gh), "X-GitHub-Delivery", "d2"), 202},
      {gh, github(gh), 202},
      {gh, github(gh), 202},
  };
  size_t builds = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const SentReply reply = post(cases[i].body, cases[i].headers);
    EXPECT_EQ(reply.status, cases[i].status) << reply.body;
    if (cases[i].status == 200) {
      EXPECT_EQ(reply.body, "already delivered\n");
    }
    // Adds one for a 202 and nothing otherwise; the six accepted rows leave six builds in the log.
    builds += cases[i].status == 202;
    EXPECT_EQ(client->service().log.Snapshot().size(), builds);
  }
}

TEST(Deliveries, ExpireAfterTheirTimeAndBeyondTheCap) {
  using Clock = Deliveries::Clock;
  // Claim() is given the time by its caller, so an hour can pass here without waiting.
  const Clock::time_point t0{};
  // Room for two IDs, each held for one hour.
  Deliveries d(2, std::chrono::hours(1));
  EXPECT_TRUE(d.Claim("a", t0));
  EXPECT_FALSE(d.Claim("a", t0 + std::chrono::minutes(59)));
  // Exactly one hour after the first claim the ID is free again. The refused attempt at minute 59
  // did not extend the hold, or this would fail.
  EXPECT_TRUE(d.Claim("a", t0 + std::chrono::minutes(60)));
  EXPECT_TRUE(d.Claim("b", t0 + std::chrono::minutes(61)));
  EXPECT_TRUE(d.Claim("c", t0 + std::chrono::minutes(62)));  // over the cap: "a" goes
  // "a" was last claimed at minute 60 and would still be held at 63, so success proves that the
  // cap pushed it out.
  EXPECT_TRUE(d.Claim("a", t0 + std::chrono::minutes(63)));
  d.Forget("a");
  // Only a minute after the last claim, this works because Forget() released the ID before its
  // time was up.
  EXPECT_TRUE(d.Claim("a", t0 + std::chrono::minutes(64)));
}

}  // namespace
}  // namespace kilnyard
