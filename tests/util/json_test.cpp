/*
 * Checks the writer of JSON strings in three ways: exact output for chosen inputs, agreement of
 * the size and cut functions with the text really written, and a parse of random output by
 * nlohmann::json. jsonQuoted gives the tests the quoted form, and expectWritten repeats each exact
 * case at many alignments. The expected output escapes <, > and & as well as U+2028 and U+2029,
 * and has U+FFFD in place of each invalid byte.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace kilnyard {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Checks `in` alone and inside runs of plain bytes of every length around a
// word, so that both the bytewise and the word-at-a-time scans see it.
void expectWritten(const std::string& in, const std::string& want) {
  EXPECT_EQ(jsonQuoted(in), want) << testing::PrintToString(in);
  // The outer quotes come off so that the escaped body can be set between other bytes.
  const std::string body = want.substr(1, want.size() - 2);
  for (size_t pad = 1; pad <= 17; ++pad) {
    // The two runs add up to 25 bytes: pad 1 gives 1 and 24, pad 17 gives 17 and 8. So the input
    // starts at every offset within an eight-byte word and at least one full word follows it.
    const std::string before(pad, 'b'), after(17 - pad + 8, 'a');
    EXPECT_EQ(jsonQuoted(before + in + after), '"' + before + body + after + '"')
        << testing::PrintToString(in) << " after " << pad << " bytes";
  }
}

TEST(JsonStringTest, Escapes) {
  using namespace std::string_literals;
  const struct {
    // A std::string and not a const char*, so that the "a\0b"s row keeps its NUL and what follows.
    // In the last row, U+2027 stands just below the two escaped separators and must pass
    // unchanged.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\x01\x1f\x0b", R"("\u0001\u001f\u000b")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xa7", "\"\\u2028|\\u2029|\xe2\x80\xa7\""},
  };
  for (const auto& c : cases) expectWritten(c.in, c.want);
}

TEST(JsonStringTest, InvalidUTF8) {
  // One replacement per byte of an invalid or truncated sequence.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"\x80", R"("\ufffd")"},
      {"\xbf\x80", R"("\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xc1\xbf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong, four bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},                   // U+D7FF is fine
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF is fine
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"a\xc3", R"("a\ufffd")"},                              // truncated at the end
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
      {"\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
      {"\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\ufffd\""},
  };
  for (const auto& c : cases) expectWritten(c.in, c.want);
}

// Sizes and cuts agree with the writer: a cut part escapes as it does
// within the whole, and fits its budget.
TEST(JsonStringTest, EscapedSizesAndCuts) {
  const std::string cases[] = {
      "",
      "plain text",
      "\n\t\"\\<>&\x01\x1f",
      "\xc3\x9f\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80",
      "\xff\xe2\x82 \xc3 \xed\xa0\x80 \xf4\x90\x80\x80",
      std::string(300, '\x02') + "tail \xc3\x9f",
  };
  for (const std::string& s : cases) {
    const std::string whole = jsonQuoted(s);
    const std::string body = whole.substr(1, whole.size() - 2);
    EXPECT_EQ(JsonEscapedSize(s), body.size()) << testing::PrintToString(s);
    // Tries each budget from nothing to one byte more than the whole body needs.
    for (size_t budget = 0; budget <= body.size() + 1; ++budget) {
      const std::string_view start = std::string_view(s).substr(0, JsonFittingPrefix(s, budget));
      const std::string head = jsonQuoted(start);
      // The 2 takes off the quotes, which the budget does not count.
      EXPECT_LE(head.size() - 2, budget);
      EXPECT_TRUE(body.starts_with(head.substr(1, head.size() - 2)))
          << testing::PrintToString(s) << " " << budget;
      // n counts input bytes from the end of s, so the tail starts at s.size() - n.
      const size_t n = JsonFittingSuffix(s, budget);
      const std::string tail = jsonQuoted(std::string_view(s).substr(s.size() - n));
      EXPECT_LE(tail.size() - 2, budget);
      EXPECT_TRUE(body.ends_with(tail.substr(1, tail.size() - 2)))
          << testing::PrintToString(s) << " " << budget;
      // The checks above only set upper limits, which functions returning 0 would also meet. This
      // one demands the whole string once it fits.
      if (budget >= body.size()) {
        EXPECT_EQ(start.size(), s.size());
        EXPECT_EQ(n, s.size());
      }
    }
  }
}

TEST(JsonStringTest, AppendsToExistingContent) {
  std::string out = "x:";
  AppendJsonString(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

// Whatever the bytes, the result is one valid JSON string, and valid UTF-8
// comes back unchanged.
TEST(JsonStringTest, AnyBytesGiveValidJson) {
  // The fixed seed gives the same 2000 inputs in each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // The order matters: the first ten pieces are valid UTF-8 and the last five are not, which the
  // test pick < 10 below relies on.
  const std::string alphabet[] = {"a",
                                  "\"",
                                  "\\",
                                  "\n",
                                  "\x01",
                                  "<",
                                  "\xc3\xa9",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\xe2\x80\xa8",
                                  "\x80",
                                  "\xc3",
                                  "\xed\xa0",
                                  "\xf4\x90",
                                  "\xff"};
  for (int i = 0; i < 2000; ++i) {
    std::string in;
    bool valid = true;
    const int pieces = int(rng() % 40);
    for (int k = 0; k < pieces; ++k) {
      const size_t pick = rng() % std::size(alphabet);
      // This errs on the strict side: \xc3 followed by \x80 joins into a valid character, yet
      // valid is false. Such an input only skips the round-trip check and must still parse.
      valid = valid && pick < 10;
      in += alphabet[pick];
    }
    const std::string out = jsonQuoted(in);
    nlohmann::json parsed;
    // parse throws on malformed text; it is caught here so that the failure message shows the
    // input and the output.
    try {
      parsed = nlohmann::json::parse(out);
    } catch (const std::exception& e) {
      FAIL() << testing::PrintToString(in) << " -> " << out << ": " << e.what();
    }
    ASSERT_TRUE(parsed.is_string());
    if (valid) {
      EXPECT_EQ(parsed.get<std::string>(), in);
    }
  }
}

}  // namespace
}  // namespace kilnyard
