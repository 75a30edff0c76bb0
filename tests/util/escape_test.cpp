/*
 * Pins the exact output of the HTML, URL path, URL query and log escapers with pairs of input and
 * expected text. The contexts keep different bytes: a slash survives in a path but becomes %2F in
 * a query, and a space becomes %20 in a path, + in a query and stays a space in a log value.
 */
#include "util/escape.h"

#include <gtest/gtest.h>

namespace kilnyard {
namespace {

TEST(Escape, Html) {
  EXPECT_EQ(HtmlEscape(""), "");
  EXPECT_EQ(HtmlEscape("plain text"), "plain text");
  EXPECT_EQ(HtmlEscape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &#34;c&#34; &#39;d&#39;&gt;");
  std::string out = "x";
  // The x must survive, as the function adds to the string it is given.
  AppendHtmlEscaped(out, "&&");
  EXPECT_EQ(out, "x&amp;&amp;");
}

// The scan goes sixteen bytes at a time: a special byte at every offset of
// a few blocks, beside non-ASCII bytes, must be found.
TEST(Escape, HtmlAtEveryOffset) {
  // 15, 16 and 17 lie just below, at and just above one block; 40 is two blocks and a rest of 8
  // bytes.
  for (size_t len : {1u, 15u, 16u, 17u, 40u}) {
    for (size_t at = 0; at < len; ++at) {
      std::string s(len, '\xe9');
      s[at] = '<';
      std::string want(at, '\xe9');
      want += "&lt;";
      want.append(len - at - 1, '\xe9');
      EXPECT_EQ(HtmlEscape(s), want) << len << " " << at;
      s[at] = '\'';
      // replace edits want in place and returns a reference to it, so both operands of + are the
      // changed string, in whatever order they are evaluated. The 4 is the length of "&lt;".
      EXPECT_EQ(HtmlEscape(s + s), want.replace(at, 4, "&#39;") + want) << len << " " << at;
    }
  }
}

TEST(Escape, PathSegments) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"feat#1", "feat%231"},
      {"feature/x", "feature/x"},
      {"a&b", "a%26b"},
      {"$(rm -rf /)", "%24%28rm%20-rf%20/%29"},
      {"A-Za-z0-9-._~", "A-Za-z0-9-._~"},
      {"\"`'\\;|\n", "%22%60%27%5C%3B%7C%0A"},
      {"\xff\xc3\xa9", "%FF%C3%A9"},
      {"?a=b+c%", "%3Fa%3Db%2Bc%25"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscapeSegments(c.in), c.want) << c.in;
}

TEST(Escape, Query) {
  EXPECT_EQ(QueryEscape("a b&c=d/e?"), "a+b%26c%3Dd%2Fe%3F");
  EXPECT_EQ(QueryEscape("~x-y_z.0"), "~x-y_z.0");
  EXPECT_EQ(QueryEscape("+%"), "%2B%25");
}

TEST(Escape, LogValues) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"feature/x", "feature/x"},
      {"a\nb 50%", "a%0Ab 50%"},
      {"main\n2024-01-01T00:00:00Z info forged", "main%0A2024-01-01T00:00:00Z info forged"},
      {"\r\t\x1b[2J\x7f", "%0D%09%1B[2J%7F"},
      {std::string_view("nul\0x", 5), "nul%00x"},
      // C1 CSI as UTF-8 is escaped; other UTF-8 and stray bytes pass.
      {"\xc2\x9b"
       "31m",
       "%C2%9B31m"},
      {"caf\xc3\xa9 \xc2\xa0 \xc2", "caf\xc3\xa9 \xc2\xa0 \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kilnyard
