// Time points, durations and every text form the system writes them in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kilnyard {

// All times the system makes are UTC with nanosecond precision.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;
using Nanos = std::chrono::nanoseconds;

// The current time, UTC.
TimePoint Now();

// RFC 3339 in UTC: "2025-03-07T14:05:09.25Z" (fraction up to nine digits,
// trailing zeros dropped, none when zero).
std::string FormatRFC3339(TimePoint t);

// Any RFC 3339 time ("Z" or a numeric offset, optional fraction), as the same
// instant in UTC.
Result<TimePoint> ParseRFC3339(std::string_view text);

// Index page form: "03/07 14:05:09 +00".
std::string FormatShortTime(TimePoint t);

// Build page form: "2025-03-07 14:05:09.25 +0000 UTC".
std::string FormatLongTime(TimePoint t);

// Compact duration form: "1m30.5s", "2h0m3s", "1.5ms", "800µs", "0s".
std::string FormatDuration(Nanos d);

// Local date and time for backup file names: "2025-03-07 14:05:09".
std::string FormatLocalStamp(TimePoint t);

// A duration written as numbers with units, as in "45m", "2h", "1h30m",
// "1.5h" or "90s" (units h, m, s, ms; no sign, no spaces).
Result<Nanos> ParseDuration(std::string_view text);

}  // namespace kilnyard
