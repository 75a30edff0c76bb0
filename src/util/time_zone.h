// Time zones read from the system's zone files (TZif, in /usr/share/zoneinfo)
// by a reader of our own. The C library converts only in the process-wide
// zone (TZ), which a threaded server must not switch per call, and the
// standard library of g++ 12 has no zone database; a zone here is a plain
// value, safe to share between threads once made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kilnyard {

inline constexpr std::string_view k_zoneinfo_dir = "/usr/share/zoneinfo";

class TimeZone {
 public:
  // UTC.
  TimeZone() = default;

  // The zone `name` of the zone database ("Europe/Berlin", "UTC"). Names
  // are relative paths without "." or ".." elements.
  static Result<TimeZone> Load(std::string_view name);
  // The zone the process was started in: TZ when set (a zone name, a path
  // after ':' or a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3"), else
  // /etc/localtime; UTC when neither can be read.
  static TimeZone Local();
  // A zone from the bytes of a TZif file (versions 1 to 4), called `name`.
  static Result<TimeZone> Parse(std::string_view tzif, std::string name);
  // A zone from a POSIX TZ rule alone.
  static Result<TimeZone> FromRule(std::string_view rule, std::string name);

  const std::string& Name() const { return m_name; }

  // Seconds east of UTC in force at `unix_seconds`.
  int32_t OffsetAt(int64_t unix_seconds) const;

  // A POSIX TZ rule: standard time, and summer time between two dates.
  struct Rule {
    struct Date {
      // 'J': day 1..365 never counting February 29; 'D': day 0..365;
      // 'M': weekday `day` (0 Sunday) of week `week` (1..4, 5 the last) of
      // `month`.
      char kind = 'M';
      int month = 0;
      int week = 0;
      int day = 0;
      // Local time of the change, seconds after midnight (may be negative
      // or past a day).
      int32_t time = 7200;
    };
    int32_t std_offset = 0;
    std::optional<int32_t> dst_offset;
    Date start;
    Date end;
  };

 private:
  int32_t ruleOffset(int64_t unix_seconds) const;

  std::string m_name = "UTC";
  // Transition instants, ascending, and the offset in force from each.
  std::vector<int64_t> m_transitions;
  std::vector<int32_t> m_offsets;
  // In force before the first transition.
  int32_t m_initial = 0;
  // After the last transition (or always, when there are none).
  std::optional<Rule> m_rule;
};

}  // namespace kilnyard
