/*
 * Runs ParseInt over one table of texts and compares either the value or the complete error
 * message. An optional sign and decimal digits must fill the whole text, and two errors are kept
 * apart: text that is not a decimal integer, and a number outside the int64_t range.
 */
#include "util/number.h"

#include <gtest/gtest.h>

namespace kilnyard {
namespace {

TEST(ParseInt, Cases) {
  // Both ends of the range are pinned by a row that fits and a row one step further out. The
  // negative end reaches one further than the positive, so -9223372036854775808 must parse
  // although its digits alone do not fit int64_t.
  struct Case {
    std::string_view in;
    // The 0 in failing rows is a filler that is not compared.
    int64_t want;
    std::string_view err;  // the whole message, when it fails
  } cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-1", -1, ""},
      {"-0", 0, ""},
      {"007", 7, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", 0, "parsing \"\": not a decimal integer"},
      {"abc", 0, "parsing \"abc\": not a decimal integer"},
      {"+", 0, "parsing \"+\": not a decimal integer"},
      {"-", 0, "parsing \"-\": not a decimal integer"},
      {"1.5", 0, "parsing \"1.5\": not a decimal integer"},
      {" 1", 0, "parsing \" 1\": not a decimal integer"},
      {"1 ", 0, "parsing \"1 \": not a decimal integer"},
      {"0x10", 0, "parsing \"0x10\": not a decimal integer"},
      {"--1", 0, "parsing \"--1\": not a decimal integer"},
      {"1_000", 0, "parsing \"1_000\": not a decimal integer"},
      {"\xd9\xa3", 0, "parsing \"\xd9\xa3\": not a decimal integer"},  // Arabic-Indic three
      {"9223372036854775808", 0, "parsing \"9223372036854775808\": out of the 64-bit range"},
      {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": out of the 64-bit range"},
      {"99999999999999999999999", 0,
       "parsing \"99999999999999999999999\": out of the 64-bit range"},
      // A bad byte after an overflow is still a syntax error.
      {"99999999999999999999999x", 0,
       "parsing \"99999999999999999999999x\": not a decimal integer"},
      // The text is quoted, so control bytes and quotes cannot garble the message.
      {"a\"\n<", 0, "parsing \"a\\\"\\n\\u003c\": not a decimal integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    Result<int64_t> got = ParseInt(c.in);
    // An empty err marks a row that must succeed, so a new failing row has to give its message.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.err);
    }
  }
}

}  // namespace
}  // namespace kilnyard
