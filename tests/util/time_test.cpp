/*
 * Checks the conversions between time points and text against tables of literal cases: RFC 3339 in
 * both directions, the short and long page forms, durations, and the local stamp. Expected
 * instants mostly come from calendar fields through a small helper, so the parser is not measured
 * against itself. Parsed values are unwrapped only after their result has been checked or through
 * value(). The local stamp depends on the process-wide TZ variable, which a scoped object changes
 * and restores around each case.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

namespace kilnyard {
namespace {

using namespace std::chrono;

// The fields are taken as UTC: sys_days counts days from 1970-01-01 and the rest is added on top.
// `ns` is the whole fraction in nanoseconds, so .25 is written 250'000'000.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + Nanos{ns};
}

// Zero nanoseconds means 1970 here, while a default-made TimePoint is the start of year 1, as the
// first two cases below show.
const TimePoint k_epoch(Nanos{0});

TEST(TimeTest, FormatRFC3339) {
  // Trailing zeros of the fraction are dropped: 100'000 ns is .0001. The last case lies half a
  // second before 1970, so its second must round down to -1, giving 23:59:59 plus .5; rounding
  // toward zero would land in 1970.
  const struct {
    TimePoint t;
    const char* want;
  } cases[] = {
      {TimePoint{}, "0001-01-01T00:00:00Z"},
      {k_epoch, "1970-01-01T00:00:00Z"},
      {at(2025, 3, 7, 14, 5, 9), "2025-03-07T14:05:09Z"},
      {at(2025, 3, 7, 14, 5, 9, 250'000'000), "2025-03-07T14:05:09.25Z"},
      {at(2025, 3, 7, 14, 5, 9, 1), "2025-03-07T14:05:09.000000001Z"},
      {at(2025, 3, 7, 14, 5, 9, 123'456'789), "2025-03-07T14:05:09.123456789Z"},
      {at(2024, 2, 29, 23, 59, 59, 100'000), "2024-02-29T23:59:59.0001Z"},
      {k_epoch - milliseconds{500}, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    // ASSERT leaves the test on a failed parse, so the result is dereferenced only when it holds a
    // value.
    ASSERT_TRUE(back.ok()) << c.want << ": " << back.error();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

TEST(TimeTest, ParseRFC3339Accepts) {
  const TimePoint base = at(2025, 3, 7, 14, 5, 9, 250'000'000);
  // An offset is subtracted to reach UTC: 15:05:09+01:00 is 14:05:09Z, and 00:05:09+10:00 on the
  // 8th falls back to the 7th. Digits after the ninth are cut, not rounded, so .2500000009 stays
  // .25 instead of gaining a nanosecond.
  const struct {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2025-03-07T14:05:09.25Z", base},
      {"2025-03-07t14:05:09.250000000z", base},
      {"2025-03-07T15:05:09.25+01:00", base},
      {"2025-03-07T09:35:09.25-04:30", base},
      {"2025-03-08T00:05:09.25+10:00", base},
      {"2025-03-07T14:05:09.25+00:00", base},
      {"2025-03-07T14:05:09.25-00:00", base},
      {"2025-03-07T14:05:09.2500000009Z", base},
      {"2025-03-07T14:05:09.2Z", at(2025, 3, 7, 14, 5, 9, 200'000'000)},
      {"2025-03-07T14:05:09.000000007Z", at(2025, 3, 7, 14, 5, 9, 7)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:00:00-01:00", k_epoch},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text << " gave " << FormatRFC3339(*got);
  }
}

// Every time of the format survives a read and a write unchanged, far
// outside what 64-bit nanoseconds since 1970 reach, and keeps its offset.
TEST(TimeTest, FullRangeAndOffsetsRoundTrip) {
  // The 1677 and 2262 times each lie one nanosecond beyond what a signed 64-bit count from 1970
  // can hold. The last entry is already in year 10000 when turned to UTC, yet must be written back
  // in its own offset.
  for (const char* text : {
           "0001-01-01T00:00:00Z",
           "0000-01-01T00:00:00Z",
           "0001-01-01T00:00:00.000000001Z",
           "1677-09-21T00:12:43.145224191Z",
           "2262-04-11T23:47:16.854775808Z",
           "9999-12-31T23:59:59.999999999Z",
           "2025-03-07T19:35:09.25+05:30",
           "2025-03-07T06:05:09-08:00",
           "0001-01-01T05:00:00+05:00",
           "9999-12-31T23:59:59.999999999-23:59",
       }) {
    auto got = ParseRFC3339(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error();
    EXPECT_EQ(FormatRFC3339(*got), text);
  }
  // A zero offset is written as Z, whichever way it was read.
  EXPECT_EQ(FormatRFC3339(ParseRFC3339("2025-03-07T14:05:09+00:00").value()),
            "2025-03-07T14:05:09Z");
  const TimePoint first = ParseRFC3339("0001-01-01T00:00:00Z").value();
  const TimePoint last = ParseRFC3339("9999-12-31T23:59:59.999999999Z").value();
  EXPECT_EQ(first, TimePoint{});
  EXPECT_LT(first, last);
  // The span of nearly 10,000 years does not fit in 64-bit nanoseconds, which reach about 292
  // years, so the difference stops at the limit instead of wrapping round.
  EXPECT_EQ(last - first, Nanos::max());
  EXPECT_EQ(first - last, Nanos::min());
  EXPECT_EQ(FormatRFC3339(last - Nanos{999'999'999}), "9999-12-31T23:59:59Z");
}

TEST(TimeTest, ParseRFC3339Rejects) {
  // Covers missing parts, wrong separators, single-digit fields, values out of range and text
  // before or after the time. 2025 is no leap year, second 60 is refused, a dot needs a digit
  // after it, and an offset needs its colon, its minutes and an hour below 24.
  const char* cases[] = {
      "",
      "2025-03-07",
      "2025-03-07T14:05:09",
      "2025-03-07 14:05:09Z",
      "2025-3-07T14:05:09Z",
      "2025-03-07T14:05Z",
      "2025-02-29T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-01T00:00:00Z",
      "2025-03-07T24:00:00Z",
      "2025-03-07T14:60:00Z",
      "2025-03-07T14:05:60Z",
      "2025-03-07T14:05:09.Z",
      "2025-03-07T14:05:09+0100",
      "2025-03-07T14:05:09+01",
      "2025-03-07T14:05:09+24:00",
      "2025-03-07T14:05:09Zjunk",
      " 2025-03-07T14:05:09Z",
      "+2025-03-07T14:05:09Z",
      "yesterday",
  };
  for (const char* text : cases) {
    auto got = ParseRFC3339(text);
    EXPECT_FALSE(got.ok()) << text;
    if (!got.ok()) {
      EXPECT_NE(got.error().find("parsing time"), std::string::npos) << got.error();
    }
  }
}

TEST(TimeTest, ParseErrorQuotesAtMostAPrefix) {
  auto got = ParseRFC3339(std::string(100000, '9'));
  ASSERT_FALSE(got.ok());
  // The input has 100,000 characters, so a message under 200 cannot repeat it whole.
  EXPECT_LT(got.error().size(), 200u) << got.error();
}

TEST(TimeTest, PageForms) {
  // The short form drops the year, the fraction and the minutes of the offset, so +05:30 shows as
  // +05. The long form keeps them and ends in a zone name: UTC for a zero offset, otherwise the
  // offset again.
  const struct {
    TimePoint t;
    const char* short_form;
    const char* long_form;
  } cases[] = {
      {at(2025, 3, 7, 14, 5, 9, 250'000'000), "03/07 14:05:09 +00",
       "2025-03-07 14:05:09.25 +0000 UTC"},
      {at(2025, 12, 31, 0, 0, 0), "12/31 00:00:00 +00", "2025-12-31 00:00:00 +0000 UTC"},
      {at(2025, 1, 2, 3, 4, 5, 6), "01/02 03:04:05 +00", "2025-01-02 03:04:05.000000006 +0000 UTC"},
      {TimePoint{}, "01/01 00:00:00 +00", "0001-01-01 00:00:00 +0000 UTC"},
      {ParseRFC3339("2025-03-07T19:35:09.25+05:30").value(), "03/07 19:35:09 +05",
       "2025-03-07 19:35:09.25 +0530 +0530"},
      {ParseRFC3339("2025-03-07T06:05:09-08:00").value(), "03/07 06:05:09 -08",
       "2025-03-07 06:05:09 -0800 -0800"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatShortTime(c.t), c.short_form);
    EXPECT_EQ(FormatLongTime(c.t), c.long_form);
  }
}

TEST(TimeTest, FormatDuration) {
  // Below one second a single unit carries the fraction; from there on, zero units after the first
  // are kept, as in 1h0m0s. The smallest int64_t has a magnitude one above the largest, so merely
  // negating it would overflow.
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\u00b5s"},
      {1'500, "1.5\u00b5s"},
      {800'000, "800\u00b5s"},
      {1'500'000, "1.5ms"},
      {100'000'000, "100ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'000'000'001, "1.000000001s"},
      {61'000'000'000, "1m1s"},
      {90'500'000'000, "1m30.5s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'203'000'000'000, "2h0m3s"},
      {-1, "-1ns"},
      {-1'500'000'000, "-1.5s"},
      {-90'500'000'000, "-1m30.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Nanos{c.ns}), c.want) << c.ns;
}

TEST(TimeTest, ParseDuration) {
  using namespace std::chrono_literals;
  // 2562047h is the largest whole number of hours that fits in 64-bit nanoseconds.
  const struct {
    const char* text;
    Nanos want;
  } good[] = {
      {"45m", 45min},   {"2h", 2h}, {"1h30m", 90min},  {"1.5h", 90min}, {"90s", 90s},
      {"250ms", 250ms}, {"0s", 0s}, {"1h0m1s", 3601s}, {"0.5s", 500ms}, {"2562047h", 2562047h},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // A minus sign is refused here although FormatDuration writes one. 9999999h is well formed but
  // too long for the type.
  for (const char* bad : {"", "45", "m", "1x", "-5m", "1h 30m", " 5m", "1.m5", "9999999h"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
}

// Sets TZ for the life of the object and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty m_old
    // means TZ was not set, which differs from set to an empty string.
    if (const char* old = std::getenv("TZ")) m_old = old;
    setenv("TZ", tz, 1);
    // The C library picks up the changed variable here; the destructor needs the same call after
    // restoring it.
    tzset();
  }
  ~ScopedTZ() {
    if (m_old) {
      setenv("TZ", m_old->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> m_old;
};

TEST(TimeTest, FormatLocalStamp) {
  // The fraction is one nanosecond short of the next second, so a stamp that rounded would show 10
  // instead of 09.
  const TimePoint t = at(2025, 3, 7, 22, 5, 9, 999'999'999);
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2025-03-07 22:05:09"},
      {"XYZ-3", "2025-03-08 01:05:09"},     // three hours east of UTC
      {"XYZ+5:30", "2025-03-07 16:35:09"},  // five and a half hours west
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each zone is undone before the next is set.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLocalStamp(t), c.want) << c.tz;
  }
}

TEST(TimeTest, NowIsUTCNanoseconds) {
  // Read before Now(), so the order of the two values holds as long as the system clock is not set
  // back between them.
  const TimePoint before = time_point_cast<Nanos>(system_clock::now());
  const TimePoint now = Now();
  EXPECT_GE(now, before);
  EXPECT_TRUE(ParseRFC3339(FormatRFC3339(now)).ok());
}

}  // namespace
}  // namespace kilnyard
