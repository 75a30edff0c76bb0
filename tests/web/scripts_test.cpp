/*
 * Requests /install.sh, /test.sh and /service-script through a test client and checks the status,
 * headers and text that come back. The fixture keeps a `config` and a set of script templates
 * beside the client; a test changes them, calls reopen() so that a new service takes them up, and
 * then sends its requests. Builds go in through add() and outlive a reopen(), because they are
 * stored under the data directory. Some tests swap in tiny templates that expose the chosen build
 * or fail on purpose, while others read the default script text.
 */
#include "web/scripts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/config.h"
#include "support/tempdir.h"
#include "support/web_client.h"
#include "web/templates.h"

namespace kilnyard {
namespace {

namespace fs = std::filesystem;
using testing::MakeBuild;
using testing::Outcome;
using testing::SentReply;

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config = DefaultConfig();
    config.RepoName = "kilnyard";
    config.DataDir = dir.path() + "/data";
    // The commands hold `&`, `<` and double quotes, which HTML escaping would alter, so the test
    // script shows whether they come through unchanged.
    config.TestCommands = {"echo one & two < three", "printf \"%s\\n\" \"double quoted\""};
    fs::create_directory(config.DataDir);
    scripts = {std::string(k_default_install_tpl), std::string(k_default_test_tpl)};
    reopen();
  }

  // A new service over the same data directory, with `config` and `scripts`
  // as they are now; the builds added so far stay in db.json.
  void reopen() {
    // The old client is destroyed before the new one opens the same directory, so two services
    // never work on it at once. A test that changes `config` or `scripts` has to call this before
    // its next request.
    client.reset();
    client.emplace(config, scripts);
  }

  void add(const std::shared_ptr<Build>& b) { client->Add(*b); }
  BuildList builds() { return client->service().log.Snapshot(); }

  // Builds 0 (main), 1 (feature), 2 (main, still running).
  void addThree() {
    // The IDs equal the positions in the log, which lets tests take builds()[2] for build 2. The
    // newest main build is the running one, so `id=main` must give 2 and not the finished build 0.
    add(MakeBuild(0, "main", "2025-03-07T14:05:09Z", Outcome::Passed));
    add(MakeBuild(1, "feature", "2025-03-07T14:06:09Z", Outcome::Failed));
    add(MakeBuild(2, "main", "2025-03-07T14:07:09Z", Outcome::Running));
  }

  // Members are destroyed in reverse order: the client goes first, and the directory it works in
  // goes last.
  testing::TempDir dir;
  Config config;
  ScriptTemplates scripts;
  std::optional<testing::RouteClient> client;
};

TEST_F(ScriptsTest, ChoiceOfBuildAndReplies) {
  addThree();
  // A template that shows which build was chosen.
  scripts = {"{{.Build.ID}} {{.Build.Branch}}", "{{.Build.ID}} {{.Build.Branch}}"};
  reopen();
  // The query is decoded before the number is read: `%2B2` becomes "+2" and gives build 2, while a
  // bare `+2` becomes " 2" and is refused. 99999999999999999999 does not fit in 64 bits and gets
  // the range message; -9223372036854775808 just fits, so it parses and fails only the bounds
  // check. With builds 0 to 2 in the log, 3 is the first ID out of bounds. A missing `id`, an
  // empty one and the misspelt `ID` all read as the empty string.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"?id=main", 200, "2 main"},
      {"?id=0", 200, "0 main"},
      {"?id=1", 200, "1 feature"},
      {"?id=%2B2", 200, "2 main"},
      {"?id=+2", 400, "bad id:parsing \" 2\": not a decimal integer\n"},  // '+' is a blank
      {"?id=02", 200, "2 main"},
      {"?id=1&id=abc", 200, "1 feature"},  // the first value counts
      {"?id=Main", 400, "bad id:parsing \"Main\": not a decimal integer\n"},
      {"?id=abc", 400, "bad id:parsing \"abc\": not a decimal integer\n"},
      {"?id=1.5", 400, "bad id:parsing \"1.5\": not a decimal integer\n"},
      {"?id=%201", 400, "bad id:parsing \" 1\": not a decimal integer\n"},
      {"?id=a%22%0A%3C", 400, "bad id:parsing \"a\\\"\\n\\u003c\": not a decimal integer\n"},
      {"?id=99999999999999999999", 400,
       "bad id:parsing \"99999999999999999999\": out of the 64-bit range\n"},
      {"", 400, "bad id:parsing \"\": not a decimal integer\n"},
      {"?id=", 400, "bad id:parsing \"\": not a decimal integer\n"},
      {"?ID=1", 400, "bad id:parsing \"\": not a decimal integer\n"},
      {"?id=3", 400, "out of bounds id\n"},
      {"?id=-1", 400, "out of bounds id\n"},
      {"?id=-9223372036854775808", 400, "out of bounds id\n"},
  };
  // Both routes choose the build by the same rules, so one table serves for the two of them.
  for (const char* route : {"/install.sh", "/test.sh"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route + c.query);
      SentReply r = client->Get(route + c.query);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
      if (c.status != 200) {
        EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
      }
    }
  }
}

TEST_F(ScriptsTest, NoMainBuilds) {
  add(MakeBuild(0, "feature", "2025-03-07T14:05:09Z", Outcome::Passed));
  // "Main" differs from "main" only in case and must not count as a main build.
  add(MakeBuild(1, "Main", "2025-03-07T14:05:09Z", Outcome::Passed));
  for (const char* target : {"/install.sh?id=main", "/test.sh?id=main"}) {
    SentReply r = client->Get(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, "no main builds\n") << target;
  }
  // An empty log.
  config.DataDir = dir.path() + "/empty";
  fs::create_directory(config.DataDir);
  reopen();
  // With no builds at all the two forms of `id` still fail differently: the name finds no match,
  // and 0 is already past the end.
  EXPECT_EQ(client->Get("/install.sh?id=main").body, "no main builds\n");
  EXPECT_EQ(client->Get("/install.sh?id=0").body, "out of bounds id\n");
}

TEST_F(ScriptsTest, DefaultInstallScript) {
  addThree();
  // Plain HTTP and a Host with a port: the default text writes https and the
  // Host exactly as sent.
  SentReply r = client->Get("/install.sh?id=main", "ci.example:8443");
  ASSERT_EQ(r.status, 200);
  // `id=main` resolves to build 2, so its slug is the one expected in the artifact address.
  const std::string slug = builds()[2]->Slug;
  // rfind() with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.body.rfind("#!/bin/sh\n", 0), 0u);
  // Each line is looked for on its own, so their order in the script is not checked. The trailing
  // newline in each string makes sure that nothing follows on the same line.
  for (const std::string& line : std::vector<std::string>{
           "set -eu\n",
           "artifacts=\"https://ci.example:8443/artifacts/" + slug + "\"\n",
           "curl -fsS ${KILNYARD_AUTH:+-H \"Authorization: $KILNYARD_AUTH\"} "
           "\"$artifacts/kilnyard-linux-amd64\" -o \"$tmp/kilnyard-linux-amd64\"\n",
           "curl -fsS ${KILNYARD_AUTH:+-H \"Authorization: $KILNYARD_AUTH\"} "
           "\"$artifacts/SHA256SUMS\" -o \"$tmp/SHA256SUMS\"\n",
           "curl -fsS ${KILNYARD_AUTH:+-H \"Authorization: $KILNYARD_AUTH\"} "
           "\"https://ci.example:8443/service-script\" -o \"$tmp/service\"\n",
           "  rc-service kilnyard stop\n",
           "mv /usr/local/bin/kilnyard-tmp /usr/local/bin/kilnyard\n",
           "rc-update add kilnyard\n",
       }) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << "\n" << r.body;
  }
  EXPECT_EQ(r.body.find("http://"), std::string::npos);

  // A build that runs or failed is refused before anything is touched.
  EXPECT_NE(
      r.body.find("\nset -eu\necho \"build 2 is still running: not installed\" >&2\nexit 1\n"),
      std::string::npos);
  // Build 1 is made with Outcome::Failed, which the script reports as exit status 2.
  EXPECT_NE(
      client->Get("/install.sh?id=1")
          .body.find("\necho \"build 1 failed (exit status 2): not installed\" >&2\nexit 1\n"),
      std::string::npos);
  // The fragment is the common end of both refusals above, so its absence shows that the passed
  // build 0 gets neither of them.
  EXPECT_EQ(client->Get("/install.sh?id=0").body.find("not installed\" >&2\nexit 1"),
            std::string::npos);

  // Bracketed IPv6 host with a port.
  r = client->Get("/install.sh?id=0", "[::1]:9000");
  EXPECT_NE(r.body.find("\"https://[::1]:9000/artifacts/" + builds()[0]->Slug + "\""),
            std::string::npos)
      << r.body;
}

TEST_F(ScriptsTest, SlugIsEscapedByTheDefaultTextOnly) {
  // The branch name becomes part of the slug, and here it would close the quoted string in the
  // script and run a command if it were written raw.
  auto b = MakeBuild(0, "x\";$(touch pwned)#", "2025-03-07T14:05:09Z", Outcome::Passed);
  add(b);
  SentReply r = client->Get("/install.sh?id=0");
  ASSERT_EQ(r.status, 200);
  // Percent-encoding turns `"` into %22, `;` into %3B, `$(` into %24%28, the blank into %20 and
  // `)#` into %29%23, so the address stays inside its quotes.
  EXPECT_NE(
      r.body.find("\"https://ci.example:8443/artifacts/build-x%22%3B%24%28touch%20pwned%29%23-" +
                  b->Commit->Hash + "\""),
      std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("$(touch"), std::string::npos);

  // An operator's own template gets every value exactly as it is.
  scripts.install = "{{.Build.Slug}}|{{.Scheme}}|{{.ServerHost}}|{{.RepoName}}|{{.Build.ShortSHA}}";
  reopen();
  r = client->Get("/install.sh?id=0", "h:1");
  // The slug keeps its raw quote and `$(`, and the scheme is the request's own "http", although
  // the default text writes https.
  EXPECT_EQ(r.body, b->Slug + "|http|h:1|kilnyard|c0de0000");
}

TEST_F(ScriptsTest, DefaultTestScriptEndsWithTheCommands) {
  addThree();
  SentReply r = client->Get("/test.sh?id=1", "ci.example:8443");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(r.body.find("\ncurl -fsS ${KILNYARD_AUTH:+-H \"Authorization: $KILNYARD_AUTH\"} "
                        "\"https://ci.example:8443/install.sh?id=1\" -o "
                        "\"$install_sh\"\nsh \"$install_sh\"\n"),
            std::string::npos)
      << r.body;
  // One command stands on each line, in the order of the configuration, and an empty line closes
  // the script.
  const std::string tail =
      "\necho one & two < three\n"
      "printf \"%s\\n\" \"double quoted\"\n"
      "\n";
  // This must stop the test if the body is too short: the unsigned subtraction below would wrap
  // and substr() would throw.
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail) << r.body;

  // No commands: the loop writes nothing, the final newline stays.
  config.TestCommands.clear();
  reopen();
  r = client->Get("/test.sh?id=main");
  // The script names the build by number even when it was asked for as `main`, so the install
  // script it fetches is for build 2 whatever is added to the log later.
  EXPECT_NE(r.body.find("?id=2\" -o"), std::string::npos);
  EXPECT_TRUE(r.body.ends_with("results.\n\n")) << r.body;
}

TEST_F(ScriptsTest, EmptyTestTemplateGivesEmptyScript) {
  addThree();
  // An empty template is valid and is used as it is; the default text does not take its place.
  scripts.test = "";
  reopen();
  SentReply r = client->Get("/test.sh?id=0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(ScriptsTest, BrokenTemplatesAbandonTheRequest) {
  addThree();
  // The first text fails in parsing, the others only when they are run. The last has already
  // produced the shebang line when index 99 goes past the end of "kilnyard", and that partial text
  // must not be sent as a reply.
  const char* broken[] = {
      "#!/bin/sh\n{{.Nope",                 // does not parse
      "#!/bin/sh\necho {{.Nope}}\n",        // no such field
      "#!/bin/sh\n{{.Build.Nope}}\n",       // no such field on the build
      "#!/bin/sh\n{{index .RepoName 99}}",  // fails part way
  };
  for (const char* text : broken) {
    SCOPED_TRACE(text);
    scripts = {text, text};
    reopen();
    EXPECT_TRUE(client->Get("/install.sh?id=0").abandoned);
    EXPECT_TRUE(client->Get("/test.sh?id=main").abandoned);
    // The choice of build still answers first.
    EXPECT_EQ(client->Get("/install.sh?id=x").status, 400);
  }
}

TEST_F(ScriptsTest, TemplatesParsedWhenTheServiceIsMade) {
  addThree();
  scripts = {"#!/bin/sh\n{{.Nope", "{{.Build.ID}}"};
  reopen();
  // The parse error is kept, and every request for that script meets it.
  const TemplateSet& parsed = client->service().templates;
  ASSERT_FALSE(parsed.install);
  EXPECT_EQ(parsed.install.error(), "template: install.sh:2: unclosed action");
  // Each template keeps its own result, so one that is broken leaves the other four usable.
  EXPECT_TRUE(parsed.test && parsed.index && parsed.build && parsed.service);
  // The second round shows that meeting the stored error does not use it up, and that the other
  // script still works after a failed request.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(client->Get("/install.sh?id=0").abandoned);
    EXPECT_EQ(client->Get("/test.sh?id=1").body, "1");
  }
}

TEST_F(ScriptsTest, ServiceScript) {
  // The route ignores its query, so even `id=x`, which the other two scripts refuse, gets the full
  // text.
  for (const char* target : {"/service-script", "/service-script?id=1", "/service-script?id=x"}) {
    SentReply r = client->Get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with("#!/sbin/openrc-run\n")) << r.body;
    EXPECT_NE(r.body.find("command=\"/usr/local/bin/kilnyard\"\n"), std::string::npos) << r.body;
  }
  // Needs no build, and another name goes everywhere the name goes.
  config.RepoName = "other";
  reopen();
  const std::string other = client->Get("/service-script").body;
  EXPECT_NE(other.find("command=\"/usr/local/bin/other\"\n"), std::string::npos) << other;
  EXPECT_NE(other.find("/etc/other/config.json"), std::string::npos) << other;
  // No trace of the former name may be left, which would reveal a place where the text has it
  // fixed instead of taking it from RepoName.
  EXPECT_EQ(other.find("kilnyard"), std::string::npos) << other;
}

TEST_F(ScriptsTest, AnyMethod) {
  addThree();
  using http::beast_http::verb;
  // The script routes do not look at the method, so even PUT and DELETE get the script.
  for (verb method : {verb::post, verb::put, verb::delete_}) {
    EXPECT_EQ(client->Send(method, "/install.sh?id=0").status, 200);
    EXPECT_EQ(client->Send(method, "/test.sh?id=0").status, 200);
    EXPECT_EQ(client->Send(method, "/service-script").status, 200);
  }
}

}  // namespace
}  // namespace kilnyard
