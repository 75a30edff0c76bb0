/*
 * Checks how a Config is written to JSON text, how DecodeConfig reads such text back, and what it
 * refuses. A test usually starts from DefaultConfig and decodes a short JSON text over it, so a
 * key missing from the text shows up as the default value. Refusals are judged by the returned
 * Status and, where the wording matters, by a part of its error text. Several tests also encode,
 * decode and compare, so a change to the writer or to the reader alone tends to break them.
 */
#include "store/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace kilnyard {
namespace {

// The whole text is compared at once, so this fixes the key order, the two-space indent, empty
// lists kept on one line as [], filled lists with one item per line, and no newline after the
// closing brace. A new or moved key must be entered here at the same place.
TEST(Config, EncodesInFileOrder) {
  Config c = DefaultConfig();
  // The expected MaxBuilds follows the machine that runs the test. hardware_concurrency may return
  // 0 when the count is unknown, and the floor of 1 covers that case.
  const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  // A fixed token keeps the expected text below the same on each run.
  c.Token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(EncodeConfig(c),
            "{\n"
            "  \"Addr\": \":8080\",\n"
            "  \"RepoLocator\": \"git@example.com:kilnyard/kilnyard.git\",\n"
            "  \"RepoName\": \"kilnyard\",\n"
            "  \"DataDir\": \"./data\",\n"
            "  \"Cleanup\": true,\n"
            "  \"Token\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"WebhookSecret\": \"\",\n"
            "  \"TestCommands\": [],\n"
            "  \"KeepBackups\": 20,\n"
            "  \"KeepArtifacts\": 0,\n"
            "  \"KeepArtifactDays\": 0,\n"
            "  \"MinFreeDisk\": 1073741824,\n"
            "  \"Store\": \"json\",\n"
            "  \"BackupEvery\": 100,\n"
            "  \"IndexPageSize\": 1000,\n"
            "  \"PageCacheBytes\": 67108864,\n"
            "  \"MaxBuilds\": " +
                cores +
                ",\n"
                "  \"MaxQueued\": 100,\n"
                "  \"CancelSuperseded\": true,\n"
                "  \"BuildTimeout\": \"\",\n"
                "  \"MaxOutput\": 67108864,\n"
                "  \"MaxLiveReaders\": 256,\n"
                "  \"Runner\": \"local\",\n"
                "  \"SlurmArgs\": [],\n"
                "  \"TLSCert\": \"\",\n"
                "  \"TLSKey\": \"\",\n"
                "  \"Sandbox\": \"bwrap\",\n"
                "  \"SandboxNetwork\": true,\n"
                "  \"BuildUser\": \"nobody\",\n"
                "  \"Public\": [\n"
                "    \"pages\",\n"
                "    \"logs\",\n"
                "    \"artifacts\",\n"
                "    \"scripts\",\n"
                "    \"api\",\n"
                "    \"badge\",\n"
                "    \"metrics\"\n"
                "  ],\n"
                "  \"ReadersFile\": \"\",\n"
                "  \"ReadTokensFile\": \"\",\n"
                "  \"BadgeKey\": \"\",\n"
                "  \"SigningKey\": \"\",\n"
                "  \"SigningIdentity\": \"\",\n"
                "  \"Schedules\": [],\n"
                "  \"PublicURL\": \"\",\n"
                "  \"ForgeStatus\": \"\",\n"
                "  \"ForgeURL\": \"\",\n"
                "  \"ForgeRepo\": \"\",\n"
                "  \"ForgeTokenFile\": \"\",\n"
                "  \"ForgeContext\": \"kilnyard\",\n"
                "  \"NotifyOn\": [\n"
                "    \"failure\",\n"
                "    \"fixed\"\n"
                "  ],\n"
                "  \"NotifyURL\": \"\",\n"
                "  \"NotifySecret\": \"\",\n"
                "  \"NotifyFormat\": \"json\",\n"
                "  \"NotifyEmail\": [],\n"
                "  \"SendmailCommand\": \"/usr/sbin/sendmail\"\n"
                "}");
  c.TestCommands = {"echo <a> & b", "say \"hi\""};
  c.SlurmArgs = {"--partition=builds", "--time=60"};
  c.Cleanup = false;
  const std::string text = EncodeConfig(c);
  // The searched text includes the indent, the comma and the newline, so a match also proves that
  // the switch is a bare false and not a quoted string.
  EXPECT_NE(text.find("  \"Cleanup\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"TestCommands\": [\n"
                      "    \"echo \\u003ca\\u003e \\u0026 b\",\n"
                      "    \"say \\\"hi\\\"\"\n"
                      "  ],\n"),
            std::string::npos)
      << text;
  // Quotes and angle brackets in plain string settings make the round trip below prove that the
  // reader undoes each escape the writer adds.
  c.WebhookSecret = "hook <secret>";
  c.TLSCert = "/etc/kilnyard/cert.pem";
  c.TLSKey = "key \"1\".pem";
  // The target starts with Cleanup true, as the expected text above shows, so finding false at the
  // end proves that the value came from the decoded text.
  Config back = DefaultConfig();
  ASSERT_TRUE(DecodeConfig(EncodeConfig(c), back));
  EXPECT_EQ(back.TestCommands, c.TestCommands);
  EXPECT_EQ(back.SlurmArgs, c.SlurmArgs);
  EXPECT_EQ(back.WebhookSecret, c.WebhookSecret);
  EXPECT_EQ(back.TLSCert, c.TLSCert);
  EXPECT_EQ(back.TLSKey, c.TLSKey);
  EXPECT_FALSE(back.Cleanup);
}

TEST(Config, DecodesLikeTheFileReader) {
  struct Case {
    std::string text;
    std::string addr;       // expected Addr after decoding
    std::string repo_name;  // expected RepoName
    bool ok;
  };
  // Keys match whatever their case, and the last match wins: "ADDR" sets ":1", then "Addr"
  // replaces it with ":2". Null leaves the default, an unknown key is passed over, and text after
  // the closing brace is ignored. A wrong type, a top level that is not an object, a cut-off or
  // empty text, and a word outside a setting's fixed choices are refused.
  const Case cases[] = {
      {R"({"addr": ":7000"})", ":7000", "kilnyard", true},
      {R"({"ADDR": ":1", "Addr": ":2"})", ":2", "kilnyard", true},
      {R"({"Unknown": 5, "RepoName": "x"})", ":8080", "x", true},
      {R"({"Addr": ":1"} trailing garbage)", ":1", "kilnyard", true},
      {R"({"Addr": null})", ":8080", "kilnyard", true},
      {R"({"Addr": 80})", ":8080", "kilnyard", false},
      {R"({"Cleanup": "yes"})", ":8080", "kilnyard", false},
      {R"({"TestCommands": [1]})", ":8080", "kilnyard", false},
      {R"(["Addr"])", ":8080", "kilnyard", false},
      {R"({"Addr": )", ":8080", "kilnyard", false},
      {"", ":8080", "kilnyard", false},
      {R"({"ForgeStatus": "gitlab", "NotifyOn": ["always"], "NotifyFormat": "slack"})", ":8080",
       "kilnyard", true},
      {R"({"ForgeStatus": "svn"})", ":8080", "kilnyard", false},
      {R"({"NotifyOn": ["failure", "sometimes"]})", ":8080", "kilnyard", false},
      {R"({"NotifyFormat": "xml"})", ":8080", "kilnyard", false},
      {R"({"Store": "sqlite", "BackupEvery": 0, "IndexPageSize": 50})", ":8080", "kilnyard", true},
      {R"({"Store": "postgres"})", ":8080", "kilnyard", false},
      {R"({"IndexPageSize": -1})", ":8080", "kilnyard", false},
  };
  for (const Case& c : cases) {
    // A fresh Config for each row keeps one row's values from passing as the next row's defaults.
    Config config = DefaultConfig();
    Status st = DecodeConfig(c.text, config);
    EXPECT_EQ(st.ok(), c.ok) << c.text << " -> " << st.error();
    // Fields are compared only after success. The addr and repo_name given in refused rows are
    // fillers, and nothing here promises what a Config holds after a failed decode.
    if (c.ok) {
      EXPECT_EQ(config.Addr, c.addr) << c.text;
      EXPECT_EQ(config.RepoName, c.repo_name) << c.text;
    }
  }
}

TEST(Config, SchedulesAreCheckedEntryByEntry) {
  struct Case {
    std::string schedules;  // the value of the key
    std::string error;      // part of the error; empty when accepted
  };
  // Member names also match without regard to case, so "Tz" is taken as the time zone and its
  // value "x" is what gets refused. Unlike an unknown top-level key, an unknown member is an
  // error. Errors number the entries from 0: in the row with two entries the second has a cron of
  // four fields, so the message names Schedules[1].
  const Case cases[] = {
      {R"([{"Cron": "0 3 * * *", "Branch": "main", "OnlyIfChanged": true, "TZ": "Europe/Berlin"}])",
       ""},
      {R"([{"cron": "0 3 * * *", "branch": "main"}])", ""},
      {R"([{"Cron": "0 3 * * *", "Branch": "main", "Tz": "x"}])", "Schedules[0]: time zone \"x\""},
      {R"([{"Cron": "0 3 * * *", "Branch": "main"}, {"Cron": "0 3 * *", "Branch": "b"}])",
       "Schedules[1]: cron \"0 3 * *\""},
      {R"([{"Cron": "0 3 * * *", "Branch": "main", "Every": 1}])",
       "Schedules[0]: unknown member \"Every\""},
      {R"([{"Cron": "0 3 * * *"}])", "Schedules[0]: Branch is empty"},
      {R"([{"Cron": "0 3 * * *", "Branch": ""}])", "Schedules[0]: Branch is empty"},
      {R"([{"Cron": "0 3 * * *", "Branch": "main", "TZ": "../../etc/passwd"}])", "not a zone name"},
      {R"([{"Cron": "0 3 * * *", "Branch": "main", "OnlyIfChanged": "yes"}])",
       "Schedules[0].OnlyIfChanged of type bool"},
      {R"(["0 3 * * *"])", "Schedules[0] of type object"},
      {R"({"Cron": "0 3 * * *"})", "Schedules of type []object"},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    // The row's text is spliced in as the bare value of the key, which lets a row hold something
    // that is not a list at all, as the last one does.
    Status st = DecodeConfig(R"({"Schedules": )" + c.schedules + "}", config);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.schedules << ": " << st.error();
      // The size must be asserted, not just expected, because the next lines index entry 0.
      ASSERT_EQ(config.Schedules.size(), 1u);
      // Accepted rows must all use this cron and this branch, since the expected values are not
      // part of the table.
      EXPECT_EQ(config.Schedules[0].Cron, "0 3 * * *");
      EXPECT_EQ(config.Schedules[0].Branch, "main");
      // Written and read back the same.
      Config back = DefaultConfig();
      ASSERT_TRUE(DecodeConfig(EncodeConfig(config), back));
      // Comparing the two encoded texts covers whatever the writer puts out for an entry, not only
      // the two members checked above.
      EXPECT_EQ(EncodeConfig(back), EncodeConfig(config));
    } else {
      ASSERT_FALSE(st) << c.schedules;
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    }
  }
}

TEST(Config, SyntaxErrorsGiveLineAndColumn) {
  Config config = DefaultConfig();
  // The second ':' on line 2 is where the value should start.
  Status st = DecodeConfig("{\n  \"Addr\": :x\n}", config);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().starts_with("line 2, column 11: ")) << st.error();
  // The library's own position prefix is not repeated.
  EXPECT_EQ(st.error().find("json.exception"), std::string::npos) << st.error();
}

TEST(Config, UnknownKeysAreListedWithTheNearestKnownKey) {
  Config config = DefaultConfig();
  std::vector<std::string> unknown;
  // Unknown keys do not fail the decode; they are only collected. "addr" differs from a known key
  // in case alone, so it is applied and not listed, while "Adr" is listed and its ":1" never
  // reaches Addr.
  ASSERT_TRUE(DecodeConfig(R"({"Adr": ":1", "addr": ":2", "Colour": 1, "TestCommand": []})", config,
                           &unknown));
  EXPECT_EQ(config.Addr, ":2");
  // Sorting frees the test from the order in which the keys are reported.
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ(unknown, (std::vector<std::string>{"Adr", "Colour", "TestCommand"}));

  // Pairs a mistyped key with the suggestion it should get. Case does not count against a match, a
  // few missing or wrong letters still lead to the known key, and a key that resembles none gets
  // no suggestion.
  const std::pair<std::string, std::optional<std::string_view>> nearest[] = {
      {"Adr", "Addr"},
      {"datadir", "DataDir"},
      {"TestCommand", "TestCommands"},
      {"Repolocater", "RepoLocator"},
      {"Tok", "Token"},
      {"TLSCrt", "TLSCert"},
      {"Colour", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [key, want] : nearest) EXPECT_EQ(NearestConfigKey(key), want) << key;
}

// Zero is an accepted count and must stay distinct from an absent key, which gives the default.
// Negative numbers, quoted numbers and fractions are refused.
TEST(Config, KeepBackupsDefaultsWhenAbsentAndMustBeACount) {
  struct Case {
    std::string text;
    int64_t want;  // -1: refused
  } cases[] = {
      {R"({"Addr": ":1"})", k_default_keep_backups},
      {R"({"KeepBackups": 0})", 0},
      {R"({"keepbackups": 3})", 3},
      {R"({"KeepBackups": -1})", -1},
      {R"({"KeepBackups": "5"})", -1},
      {R"({"KeepBackups": 2.5})", -1},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    const Status st = DecodeConfig(c.text, config);
    // The one column serves both checks: a want of 0 or more means the decode must succeed with
    // that count, and -1 means it must fail.
    EXPECT_EQ(st.ok(), c.want >= 0) << c.text;
    if (c.want >= 0) {
      EXPECT_EQ(config.KeepBackups, c.want) << c.text;
    }
  }
}

TEST(Config, PublicDefaultsToEverythingAndTakesOnlyKnownKinds) {
  // Vector equality also compares the order, which is the order the encoded file shows.
  EXPECT_EQ(DefaultConfig().Public,
            (std::vector<std::string>{"pages", "logs", "artifacts", "scripts", "api", "badge",
                                      "metrics"}));
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"Public": []})", true, {}},
      {R"({"Public": ["badge", "metrics"]})", true, {"badge", "metrics"}},
      {R"({"Public": ["Pages"]})", false, {}},
      {R"({"Public": ["everything"]})", false, {}},
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    const Status st = DecodeConfig(c.text, config);
    EXPECT_EQ(st.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(config.Public, c.want) << c.text;
    } else {
      // The error has to name the key, so that a reader of the message can find the bad setting.
      EXPECT_NE(st.error().find("Public"), std::string::npos) << st.error();
    }
  }
}

TEST(Config, BuildLimits) {
  // Absent keys keep their defaults.
  Config defaults = DefaultConfig();
  ASSERT_TRUE(DecodeConfig(R"({"Addr": ":1"})", defaults));
  EXPECT_EQ(defaults.MaxBuilds,
            static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(defaults.MaxQueued, 100);
  EXPECT_EQ(defaults.BuildTimeout, "");
  // 64 << 20 is 67108864, the same number the encoded default text shows.
  EXPECT_EQ(defaults.MaxOutput, 64 << 20);

  Config c = DefaultConfig();
  ASSERT_TRUE(DecodeConfig(
      R"({"maxbuilds": 2, "MaxQueued": 5, "BuildTimeout": "1h30m", "MaxOutput": 4096})", c));
  EXPECT_EQ(c.MaxBuilds, 2);
  EXPECT_EQ(c.MaxQueued, 5);
  // The timeout is checked while decoding but kept as the text that was written, not turned into a
  // number of seconds.
  EXPECT_EQ(c.BuildTimeout, "1h30m");
  EXPECT_EQ(c.MaxOutput, 4096);
  Config back = DefaultConfig();
  ASSERT_TRUE(DecodeConfig(EncodeConfig(c), back));
  EXPECT_EQ(EncodeConfig(back), EncodeConfig(c));

  // Each text breaks one rule: a negative count, a quoted number, a fraction, a text that is no
  // duration, a duration without quotes, and 18446744073709551615, which is 2^64 - 1. That last
  // one does not fit in int64_t and would become -1 if it were simply converted, so it has to be
  // refused.
  for (const char* bad : {R"({"MaxBuilds": -1})", R"({"MaxQueued": "3"})", R"({"MaxOutput": 1.5})",
                          R"({"BuildTimeout": "soon"})", R"({"BuildTimeout": 45})",
                          R"({"MaxBuilds": 18446744073709551615})"}) {
    Config config = DefaultConfig();
    EXPECT_FALSE(DecodeConfig(bad, config).ok()) << bad;
  }
}

TEST(Config, RandomTokenIs32HexDigitsAndFresh) {
  const std::string a = RandomToken(), b = RandomToken();
  // regex_match must cover the whole string, so a longer token or one with capital letters fails
  // too.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  // Two calls giving the same text would mean that the token is fixed and not drawn anew.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kilnyard
