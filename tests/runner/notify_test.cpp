/*
 * Checks the pieces of a build announcement: whether to send one, which earlier result it is
 * compared with, and what the HTTP post and the mail contain. The decision and the message
 * builders are called directly on builds made in memory, so no HTTP request is sent. Mail delivery
 * does run a program, a shell script that stands in for sendmail and records what it was given.
 */
#include "runner/notify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/tempdir.h"
#include "util/digest.h"
#include "util/fs.h"

namespace kilnyard {
namespace {

using S = BuildStatus;

// "failure" matches a failed build whatever came before, while "fixed" needs a failure followed by
// a success. No previous status means the branch has no earlier result, so a first success is not
// a fix. An empty list sends nothing.
TEST(Notify, WhichEndedBuildsAreAnnounced) {
  struct Case {
    std::vector<std::string> on;
    std::optional<BuildStatus> previous;
    BuildStatus current;
    bool send;
  };
  const std::vector<std::string> standard{"failure", "fixed"};
  const Case cases[] = {
      {standard, std::nullopt, S::Failure, true},
      {standard, S::Success, S::Failure, true},
      {standard, S::Failure, S::Failure, true},
      {standard, S::Failure, S::Success, true},  // fixed
      {standard, S::Success, S::Success, false},
      {standard, std::nullopt, S::Success, false},  // a first build fixes nothing
      {{"fixed"}, S::Failure, S::Failure, false},
      {{"fixed"}, S::Failure, S::Success, true},
      {{"success"}, S::Success, S::Success, true},
      {{"success"}, S::Failure, S::Failure, false},
      {{"failure"}, S::Failure, S::Success, false},
      {{"always"}, S::Success, S::Success, true},
      {{"always"}, std::nullopt, S::Failure, true},
      {{}, S::Success, S::Failure, false},
  };
  for (const Case& c : cases) {
    std::string on;
    // The names are joined only to label a failed case.
    for (const auto& name : c.on) on += name + ",";
    EXPECT_EQ(ShouldNotify(c.on, c.previous, c.current), c.send)
        << "on " << on << " previous "
        << (c.previous ? std::string(StatusName(*c.previous)) : "none") << " current "
        << StatusName(c.current);
  }
}

// The stop time is what makes the record count as ended; a build without one is passed over as a
// previous result. Code 0 reads as success, the other codes used here as failure.
std::shared_ptr<const Build> ended(int64_t id, const std::string& branch, int64_t code) {
  auto b = std::make_shared<Build>();
  b->ID = id;
  b->Branch = branch;
  b->StatusCode = code;
  b->StoppedAt = Now();
  return b;
}

// IDs match positions in the list. For build 4 the search goes back past 3, which has not stopped,
// and 2, which is on "topic", to build 1, whose code 0 gives Success. Builds 0 and 2 have nothing
// earlier on their branch.
TEST(Notify, PreviousIsTheNewestEarlierEndedBuildOfTheBranch) {
  auto running = std::make_shared<Build>();
  running->ID = 3;
  running->Branch = "main";
  BuildList builds{ended(0, "main", 2), ended(1, "main", 0), ended(2, "topic", 1), running,
                   ended(4, "main", 0)};
  EXPECT_EQ(PreviousStatus(builds, *builds[4]), S::Success);  // 3 runs, 2 is another branch
  EXPECT_EQ(PreviousStatus(builds, *builds[1]), S::Failure);
  EXPECT_EQ(PreviousStatus(builds, *builds[0]), std::nullopt);
  EXPECT_EQ(PreviousStatus(builds, *builds[2]), std::nullopt);
}

TEST(Notify, PostIsSignedAndCarriesTheBuild) {
  Config config = DefaultConfig();
  config.NotifyURL = "http://127.0.0.1:1/hook";
  config.NotifySecret = "s3cret";
  Build build = *ended(7, "main", 2);
  build.Commit = Commit{"abcdef0123456789", {}, "m", "a", {}};
  build.Duration = std::chrono::milliseconds(1500);
  auto request = NotifyRequest(config, build, S::Success, "https://ci.example/build/7");
  std::string signature;
  for (const auto& [name, value] : request.headers) {
    if (name == k_notify_signature_header) signature = value;
  }
  ASSERT_TRUE(signature.starts_with("sha256=")) << signature;
  // The signature covers the exact bytes of the body, so it is checked against the raw text before
  // parsing. Dropping 7 characters removes the "sha256=" prefix.
  EXPECT_TRUE(HmacSha256HexMatches("s3cret", request.body, signature.substr(7)));
  const auto doc = nlohmann::json::parse(request.body);
  EXPECT_EQ(doc["id"], 7);
  EXPECT_EQ(doc["branch"], "main");
  EXPECT_EQ(doc["commit"], "abcdef0123456789");
  EXPECT_EQ(doc["status"], "failure");
  EXPECT_EQ(doc["previous_status"], "success");
  // The duration is sent in seconds, so 1500 ms becomes 1.5.
  EXPECT_DOUBLE_EQ(doc["duration"].get<double>(), 1.5);
  EXPECT_EQ(doc["url"], "https://ci.example/build/7");

  // The slack format replaces the whole document with a single "text" field, in which the commit
  // is cut to its first eight characters.
  config.NotifyFormat = "slack";
  const auto slack = nlohmann::json::parse(NotifyRequest(config, build, std::nullopt, "u").body);
  ASSERT_EQ(slack.size(), 1u);
  EXPECT_NE(slack["text"].get<std::string>().find("build 7 of main (abcdef01) failed"),
            std::string::npos)
      << slack;
}

TEST(Notify, MailGoesThroughSendmailWithoutHeaderInjection) {
  testing::TempDir dir;
  const std::string captured = dir.path() + "/mail.txt";
  const std::string script = dir.path() + "/sendmail";
  // The script writes its arguments on the first line of the file and then appends its standard
  // input, so one read shows both the command line and the mail.
  ASSERT_TRUE(WriteFile(
      script, "#!/bin/sh\necho \"args: $*\" > '" + captured + "'\ncat >> '" + captured + "'\n",
      0755));
  // A line break in a branch name or an address could start a header of its own. Each CR and LF
  // must turn into a space, which is why the expected To line has two spaces before "Bcc:".
  Build build = *ended(3, "evil\r\nBcc: branch@x", 2);
  for (int i = 1; i <= 60; ++i) build.Stdout += "line " + std::to_string(i) + "\n";
  const std::string mail =
      NotifyMail({"dev@example.org", "ops@example.org\r\nBcc: thief@example.org"}, build,
                 S::Success, "http://ci/build/3");
  ASSERT_TRUE(SendMail(script, mail, -1));
  auto text = ReadFile(captured);
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with("args: -t -oi\n")) << *text;
  // Headers end at the first blank line. The args line stays in front, so even the first header
  // follows a newline and can be matched with a leading "\n".
  const std::string head = text->substr(0, text->find("\n\n"));
  EXPECT_EQ(head.find("\nBcc:"), std::string::npos) << head;
  EXPECT_EQ(head.find('\r'), std::string::npos) << head;
  EXPECT_NE(head.find("\nTo: dev@example.org, ops@example.org  Bcc: thief@example.org\n"),
            std::string::npos)
      << head;
  EXPECT_NE(head.find("\nSubject: "), std::string::npos) << head;
  const std::string body = text->substr(head.size());
  EXPECT_NE(body.find("http://ci/build/3"), std::string::npos);
  EXPECT_NE(body.find("line 11\n"), std::string::npos);
  EXPECT_NE(body.find("line 60\n"), std::string::npos);
  EXPECT_EQ(body.find("line 10\n"), std::string::npos);

  // A sendmail that fails is an error, with what it said.
  ASSERT_TRUE(WriteFile(script, "#!/bin/sh\necho no relay\nexit 75\n", 0755));
  // This script exits without reading its input, and the error must still give the exit status.
  Status failed = SendMail(script, mail, -1);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("exit status 75"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace kilnyard
