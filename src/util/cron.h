// Cron expressions: five fields (minute, hour, day of month, month, day of
// week) and the next instant one fires in a time zone. No library packaged
// for our platform parses them for C++, so this is a small parser of our own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/time.h"
#include "util/time_zone.h"

namespace kilnyard {

class CronExpr {
 public:
  // Five fields separated by blanks, each a list "a,b" of `*`, a value, a
  // range "a-b", "*/n" or "a-b/n". Months and weekdays may be named by their
  // first three letters (jan..dec, sun..sat); weekday 7 is Sunday as 0 is.
  // An expression whose days of month fall in none of its months (30 2) is
  // refused, since it would never fire.
  static Result<CronExpr> Parse(std::string_view text);

  // Whether the local civil time `year`-`month`-`day` `hour`:`minute`
  // matches. When both day of month and day of week are restricted (their
  // fields do not start with '*'), a day matching either matches.
  bool Matches(int year, unsigned month, unsigned day, unsigned hour, unsigned minute) const;

  // The first instant strictly after `after` at which the expression fires
  // in `zone`; nullopt when there is none within a few decades. A local time
  // that a change to summer time skips fires once, at the first instant
  // after the gap; a local time that the change back repeats fires once, at
  // its first occurrence.
  std::optional<TimePoint> Next(TimePoint after, const TimeZone& zone) const;

 private:
  bool dayMatches(int year, unsigned month, unsigned day) const;

  uint64_t m_minutes = 0;   // bits 0..59
  uint32_t m_hours = 0;     // bits 0..23
  uint32_t m_days = 0;      // bits 1..31
  uint32_t m_months = 0;    // bits 1..12
  uint32_t m_weekdays = 0;  // bits 0..6, Sunday 0
  bool m_any_day = false;
  bool m_any_weekday = false;
};

}  // namespace kilnyard
