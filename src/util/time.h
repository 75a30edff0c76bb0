// Time points, durations and every text form the system writes them in.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kilnyard {

using Nanos = std::chrono::nanoseconds;

// An instant with nanosecond precision over the whole range of RFC 3339
// (years 0000 to 9999 and beyond), and the UTC offset it was read with, kept
// so that it is written and shown back as it came. Every time the system
// makes is UTC (offset 0). Comparisons look at the instant alone.
class TimePoint {
 public:
  // 0001-01-01T00:00:00Z: the zero time of the database, for absent times.
  constexpr TimePoint() = default;
  // The instant `since_epoch` after 1970-01-01T00:00:00Z, in UTC.
  template <class Rep, class Period>
  constexpr explicit TimePoint(std::chrono::duration<Rep, Period> since_epoch) {
    const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
    m_sec = secs.count();
    m_nsec = static_cast<int32_t>(std::chrono::duration_cast<Nanos>(since_epoch - secs).count());
  }
  // A system clock time, in UTC.
  template <class Duration>
  constexpr TimePoint(std::chrono::sys_time<Duration> t)  // NOLINT: implicit on purpose
      : TimePoint(t.time_since_epoch()) {}

  // Seconds since 1970-01-01T00:00:00Z and nanoseconds past them
  // (0..999,999,999); `offset`: seconds east of UTC to show it in.
  static constexpr TimePoint FromUnix(int64_t seconds, int32_t nanos, int32_t offset = 0) {
    TimePoint t;
    t.m_sec = seconds;
    t.m_nsec = nanos;
    t.m_offset = offset;
    return t;
  }

  constexpr int64_t UnixSeconds() const { return m_sec; }
  constexpr int32_t Nanosecond() const { return m_nsec; }
  constexpr int32_t Offset() const { return m_offset; }

  friend constexpr bool operator==(const TimePoint& a, const TimePoint& b) {
    return a.m_sec == b.m_sec && a.m_nsec == b.m_nsec;
  }
  friend constexpr std::strong_ordering operator<=>(const TimePoint& a, const TimePoint& b) {
    if (auto c = a.m_sec <=> b.m_sec; c != 0) return c;
    return a.m_nsec <=> b.m_nsec;
  }
  // `a` minus `b`, saturated to what Nanos holds (about 292 years).
  friend Nanos operator-(const TimePoint& a, const TimePoint& b);
  friend TimePoint operator+(const TimePoint& t, Nanos d);
  friend TimePoint operator-(const TimePoint& t, Nanos d) { return t + (-d); }

 private:
  static constexpr int64_t k_zero_sec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t m_sec = k_zero_sec;
  int32_t m_nsec = 0;
  int32_t m_offset = 0;
};

// The current time, UTC.
TimePoint Now();

// RFC 3339 in the time's own offset: "2025-03-07T14:05:09.25Z",
// "2025-03-07T19:35:09+05:30" (fraction up to nine digits, trailing zeros
// dropped, none when zero; "Z" for offset 0).
std::string FormatRFC3339(TimePoint t);
void AppendRFC3339(std::string& out, TimePoint t);

// Any RFC 3339 time ("Z" or a numeric offset, optional fraction of any
// length, digits past the ninth dropped), keeping its offset.
Result<TimePoint> ParseRFC3339(std::string_view text);

// Index page form, in the time's offset in whole hours: "03/07 14:05:09 +00".
std::string FormatShortTime(TimePoint t);
void AppendShortTime(std::string& out, TimePoint t);

// Build page form: "2025-03-07 14:05:09.25 +0000 UTC"; a time with another
// offset shows it twice, as number and as its name: "... +0530 +0530".
std::string FormatLongTime(TimePoint t);
void AppendLongTime(std::string& out, TimePoint t);

// Compact duration form: "1m30.5s", "2h0m3s", "1.5ms", "800µs", "0s".
std::string FormatDuration(Nanos d);
void AppendDuration(std::string& out, Nanos d);

// Local date and time for backup file names: "2025-03-07 14:05:09".
std::string FormatLocalStamp(TimePoint t);

// A duration written as numbers with units, as in "45m", "2h", "1h30m",
// "1.5h" or "90s" (units h, m, s, ms; no sign, no spaces).
Result<Nanos> ParseDuration(std::string_view text);

}  // namespace kilnyard
