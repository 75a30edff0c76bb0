/*
 * Checks both directions of HTTP date handling: seconds since 1970 to text, and three text forms
 * back to seconds. Known pairs fix the meaning, a round trip ties the two functions together, and
 * near misses must give no value.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <limits>

namespace kilnyard::http {
namespace {

TEST(HttpDate, Formats) {
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Times outside the range are clamped: below zero to the start of 1970, and beyond four-digit
  // years to the last second of 9999.
  EXPECT_EQ(FormatHttpDate(-5), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(std::numeric_limits<std::time_t>::max()),
            "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(HttpDate, ParsesTheThreeForms) {
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // The two-digit year has to be placed in a century: 94 becomes 1994 here, while 23 below becomes
  // 2023.
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHttpDate("Tue, 14 Nov 2023 22:13:20 GMT"), 1700000000);
  EXPECT_EQ(ParseHttpDate("Tuesday, 14-Nov-23 22:13:20 GMT"), 1700000000);
  // The last value is 23:59:59 on 31 December 2099.
  for (std::time_t t : {0L, 1L, 951782400L, 1700000000L, 4102444799L}) {
    EXPECT_EQ(ParseHttpDate(FormatHttpDate(t)), t);
  }
}

TEST(HttpDate, RejectsMalformed) {
  // Most rows spoil a single detail of a valid date, such as a one-digit day, a lower-case month
  // or a trailing space.
  const char* bad[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT ",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sun Nov 6 08:49:37 1994",
      "1994-11-06T08:49:37Z",
      "784111777",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseHttpDate(text)) << text;
}

}  // namespace
}  // namespace kilnyard::http
