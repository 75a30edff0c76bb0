#include "util/cron.h"

#include <gtest/gtest.h>

#include <string>

#include "util/time_zone.h"

namespace kilnyard {
namespace {

TimePoint at(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

std::string utc(TimePoint t) { return FormatRFC3339(TimePoint::FromUnix(t.UnixSeconds(), 0)); }

TimeZone zone(std::string_view name) {
  if (name == "UTC") return TimeZone();
  auto loaded = TimeZone::Load(name);
  EXPECT_TRUE(loaded) << loaded.error();
  return loaded ? *loaded : TimeZone();
}

TEST(Cron, NextFiring) {
  struct Case {
    std::string_view expr;
    std::string_view zone;
    std::string_view after;
    std::string_view next;  // UTC
  };
  const Case cases[] = {
      // Strictly after: a firing instant itself gives the next one.
      {"0 3 * * *", "UTC", "2026-01-10T03:00:00Z", "2026-01-11T03:00:00Z"},
      {"0 3 * * *", "UTC", "2026-01-10T02:59:59.999Z", "2026-01-10T03:00:00Z"},
      {"*/15 * * * *", "UTC", "2026-01-10T10:07:00Z", "2026-01-10T10:15:00Z"},
      {"5-20/5 8 * * *", "UTC", "2026-01-10T08:15:00Z", "2026-01-10T08:20:00Z"},
      {"0,30 9 * * *", "UTC", "2026-01-10T09:00:00Z", "2026-01-10T09:30:00Z"},
      // The 31st: months without one are passed over.
      {"0 0 31 * *", "UTC", "2026-01-31T00:00:00Z", "2026-03-31T00:00:00Z"},
      {"0 0 31 * *", "UTC", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},
      // February 29 comes in leap years only.
      {"0 12 29 2 *", "UTC", "2026-01-01T00:00:00Z", "2028-02-29T12:00:00Z"},
      {"0 12 29 feb *", "UTC", "2096-03-01T00:00:00Z", "2104-02-29T12:00:00Z"},
      // 7 and 0 are both Sunday; 2026-01-11 is a Sunday.
      {"0 0 * * 7", "UTC", "2026-01-07T00:00:00Z", "2026-01-11T00:00:00Z"},
      {"0 0 * * 0", "UTC", "2026-01-07T00:00:00Z", "2026-01-11T00:00:00Z"},
      {"0 0 * * SUN", "UTC", "2026-01-07T00:00:00Z", "2026-01-11T00:00:00Z"},
      {"0 9 * * mon-fri", "UTC", "2026-01-09T09:00:00Z", "2026-01-12T09:00:00Z"},
      {"0 0 1 jan-mar/2 *", "UTC", "2026-01-01T00:00:00Z", "2026-03-01T00:00:00Z"},
      // Both day fields restricted: either matches (the 13th, or a Friday).
      {"0 0 13 * 5", "UTC", "2026-01-10T00:00:00Z", "2026-01-13T00:00:00Z"},
      {"0 0 13 * 5", "UTC", "2026-01-13T00:00:00Z", "2026-01-16T00:00:00Z"},
      // A starred day of month with a step still leaves the weekday in charge
      // of the choice together with it: both must match.
      {"0 0 */2 * 1", "UTC", "2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"},
      // Local time: 03:00 in Berlin is 02:00 UTC in winter, 01:00 in summer.
      {"0 3 * * *", "Europe/Berlin", "2026-01-10T12:00:00Z", "2026-01-11T02:00:00Z"},
      {"0 3 * * *", "Europe/Berlin", "2026-07-10T12:00:00Z", "2026-07-11T01:00:00Z"},
      // Spring forward in Berlin (2026-03-29, 02:00 -> 03:00): 02:30 is
      // skipped and fires once at the first minute after the gap.
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"},
      {"*/20 2,3 * * *", "Europe/Berlin", "2026-03-28T23:00:00Z", "2026-03-29T01:00:00Z"},
      // ...and the minutes of the gap fire once between them, not again at
      // 03:00, which maps to the same instant.
      {"*/20 2,3 * * *", "Europe/Berlin", "2026-03-29T01:00:00Z", "2026-03-29T01:20:00Z"},
      // Fall back in Berlin (2026-10-25, 03:00 -> 02:00): 02:30 happens
      // twice and fires at its first occurrence only.
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", "2026-10-25T00:30:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"},
      {"0 * * * *", "Europe/Berlin", "2026-10-25T00:00:00Z", "2026-10-25T02:00:00Z"},
      // New York: spring forward 2026-03-08 02:00 -> 03:00, fall back
      // 2026-11-01 02:00 -> 01:00.
      {"30 2 * * *", "America/New_York", "2026-03-07T12:00:00Z", "2026-03-08T07:00:00Z"},
      {"30 1 * * *", "America/New_York", "2026-10-31T12:00:00Z", "2026-11-01T05:30:00Z"},
      {"30 1 * * *", "America/New_York", "2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"},
      // Beyond the last transition in the zone file, its rule applies.
      {"0 3 * * *", "Europe/Berlin", "2047-07-10T12:00:00Z", "2047-07-11T01:00:00Z"},
      {"30 2 * * *", "Europe/Berlin", "2047-03-30T12:00:00Z", "2047-03-31T01:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " in " + std::string(c.zone) + " after " +
                 std::string(c.after));
    auto expr = CronExpr::Parse(c.expr);
    ASSERT_TRUE(expr) << expr.error();
    auto next = expr->Next(at(c.after), zone(c.zone));
    ASSERT_TRUE(next);
    EXPECT_EQ(utc(*next), c.next);
  }
}

TEST(Cron, RefusesBadExpressions) {
  struct Case {
    std::string_view expr;
    std::string_view says;  // part of the message
  };
  const Case cases[] = {
      {"", "want 5 fields"},
      {"0 3 * *", "found 4"},
      {"0 3 * * * *", "found 6"},
      {"60 * * * *", "out of range 0-59"},
      {"* 24 * * *", "out of range 0-23"},
      {"* * 0 * *", "out of range 1-31"},
      {"* * * 13 *", "out of range 1-12"},
      {"* * * * 8", "out of range 0-7"},
      {"5-1 * * * *", "runs backwards"},
      {"*/0 * * * *", "step"},
      {"*/x * * * *", "step"},
      {"5/10 * * * *", "needs * or a range"},
      {"1,,2 * * * *", "empty list item"},
      {"- * * * *", "missing"},
      {"* * * foo *", "not a month"},
      {"* * * * mon-", "missing"},
      {"* * * sun *", "not a month"},
      {"0 0 30 2 *", "no day of month"},
      {"0 0 31 4,6,9,11 *", "no day of month"},
      {"99999999999 * * * *", "out of range"},
  };
  for (const Case& c : cases) {
    auto expr = CronExpr::Parse(c.expr);
    ASSERT_FALSE(expr) << c.expr;
    EXPECT_NE(expr.error().find(c.says), std::string::npos) << c.expr << ": " << expr.error();
  }
  // Never firing by day of month alone is an error, but a weekday may save it.
  EXPECT_TRUE(CronExpr::Parse("0 0 30 2 1"));
}

TEST(TimeZone, OffsetsAndNames) {
  const TimeZone berlin = zone("Europe/Berlin");
  EXPECT_EQ(berlin.OffsetAt(at("2026-01-10T12:00:00Z").UnixSeconds()), 3600);
  EXPECT_EQ(berlin.OffsetAt(at("2026-07-10T12:00:00Z").UnixSeconds()), 7200);
  // The change itself, to the second.
  EXPECT_EQ(berlin.OffsetAt(at("2026-03-29T00:59:59Z").UnixSeconds()), 3600);
  EXPECT_EQ(berlin.OffsetAt(at("2026-03-29T01:00:00Z").UnixSeconds()), 7200);
  // A southern zone keeps summer time over the new year.
  const TimeZone sydney = zone("Australia/Sydney");
  EXPECT_EQ(sydney.OffsetAt(at("2060-01-10T00:00:00Z").UnixSeconds()), 11 * 3600);
  EXPECT_EQ(sydney.OffsetAt(at("2060-07-10T00:00:00Z").UnixSeconds()), 10 * 3600);

  // The same rule as Berlin's, without a zone file.
  auto rule = TimeZone::FromRule("CET-1CEST,M3.5.0,M10.5.0/3", "rule");
  ASSERT_TRUE(rule) << rule.error();
  for (const char* t : {"2026-03-29T00:59:59Z", "2026-03-29T01:00:00Z", "2026-10-25T00:59:59Z",
                        "2026-10-25T01:00:00Z", "2031-06-01T00:00:00Z"}) {
    EXPECT_EQ(rule->OffsetAt(at(t).UnixSeconds()), berlin.OffsetAt(at(t).UnixSeconds())) << t;
  }

  for (const char* bad : {"", "/etc/passwd", "../etc/localtime", "Europe/../../etc/passwd",
                          "Europe/Nowhere", "Europe", "Europe//Berlin"}) {
    EXPECT_FALSE(TimeZone::Load(bad)) << bad;
  }
  const std::string not_tzif(44, 'x');
  for (std::string_view bad :
       {std::string_view("TZif"), std::string_view("TZif2"), std::string_view(not_tzif)}) {
    EXPECT_FALSE(TimeZone::Parse(bad, "bad")) << bad;
  }
  for (const char* bad : {"C-1", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0"}) {
    EXPECT_FALSE(TimeZone::FromRule(bad, "bad")) << bad;
  }
}

}  // namespace
}  // namespace kilnyard
