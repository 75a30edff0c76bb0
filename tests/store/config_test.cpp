#include "store/config.h"

#include <gtest/gtest.h>

#include <regex>

namespace kilnyard {
namespace {

TEST(Config, EncodesInFileOrder) {
  Config c = DefaultConfig();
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
            "  \"TestCommands\": []\n"
            "}");
  c.TestCommands = {"echo <a> & b", "say \"hi\""};
  c.Cleanup = false;
  const std::string text = EncodeConfig(c);
  EXPECT_NE(text.find("  \"Cleanup\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("  \"TestCommands\": [\n"
                      "    \"echo \\u003ca\\u003e \\u0026 b\",\n"
                      "    \"say \\\"hi\\\"\"\n"
                      "  ]\n}"),
            std::string::npos)
      << text;
  c.WebhookSecret = "hook <secret>";
  Config back = DefaultConfig();
  ASSERT_TRUE(DecodeConfig(EncodeConfig(c), back));
  EXPECT_EQ(back.TestCommands, c.TestCommands);
  EXPECT_EQ(back.WebhookSecret, c.WebhookSecret);
  EXPECT_FALSE(back.Cleanup);
}

TEST(Config, DecodesLikeTheFileReader) {
  struct Case {
    std::string text;
    std::string addr;       // expected Addr after decoding
    std::string repo_name;  // expected RepoName
    bool ok;
  };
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
  };
  for (const Case& c : cases) {
    Config config = DefaultConfig();
    Status st = DecodeConfig(c.text, config);
    EXPECT_EQ(st.ok(), c.ok) << c.text << " -> " << st.error();
    if (c.ok) {
      EXPECT_EQ(config.Addr, c.addr) << c.text;
      EXPECT_EQ(config.RepoName, c.repo_name) << c.text;
    }
  }
}

TEST(Config, RandomTokenIs32HexDigitsAndFresh) {
  const std::string a = RandomToken(), b = RandomToken();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kilnyard
