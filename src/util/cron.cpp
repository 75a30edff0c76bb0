/*
 * Parses five-field cron expressions into bit masks and finds the times they select. Parse splits
 * the text, turns each field into a mask in which bit n stands for the value n, and refuses day
 * and month choices that can never meet. Matches tests one local date and time against the masks.
 * Next walks forward in local time, leaping over months, days and hours that do not match, and
 * converts a hit to an instant through the zone's offsets. Both use dayMatches for the rule that
 * joins day of month and day of week.
 */
#include "util/cron.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <limits>
#include <vector>

namespace kilnyard {
namespace {

constexpr std::array<std::string_view, 12> k_month_names = {
    "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> k_weekday_names = {"sun", "mon", "tue", "wed",
                                                             "thu", "fri", "sat"};

// `min` and `max` are inclusive. The name at index i stands for `min` + i, so "jan" is 1 but "sun"
// is 0; with no names the count stays 0 and parseValue's search does not run.
struct CronField {
  std::string_view what;
  unsigned min;
  unsigned max;
  // Names of the values from `min` on, or none.
  const std::string_view* names = nullptr;
  size_t name_count = 0;
};

// In the order the fields are written. Parse uses the same index for the text, this table and its
// masks, so the order must not change alone.
constexpr std::array<CronField, 5> k_fields = {{
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day of month", 1, 31},
    {"month", 1, 12, k_month_names.data(), k_month_names.size()},
    // 7 is Sunday too; folded onto 0 once parsed.
    {"day of week", 0, 7, k_weekday_names.data(), k_weekday_names.size()},
}};

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  out.append(s);
  out.push_back('"');
  return out;
}

// A number or a name of `field`, within its range.
Result<unsigned> parseValue(std::string_view token, const CronField& field) {
  // Needed before the digit test, since all_of is true for an empty token. This is where "5-" and
  // "-5" end up.
  if (token.empty()) return Error{"a value is missing"};
  if (std::all_of(token.begin(), token.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
    // Bounds the length before the sum is built, so `v` cannot overflow. Leading zeros count:
    // "0007" is read as 7, "00007" is refused.
    if (token.size() > 4) return Error{quoted(token) + " is out of range"};
    unsigned v = 0;
    for (char c : token) v = v * 10 + static_cast<unsigned>(c - '0');
    if (v < field.min || v > field.max) {
      return Error{quoted(token) + " is out of range " + std::to_string(field.min) + "-" +
                   std::to_string(field.max)};
    }
    return v;
  }
  for (size_t i = 0; i < field.name_count; ++i) {
    if (equalFold(token, field.names[i])) return field.min + static_cast<unsigned>(i);
  }
  return Error{quoted(token) + " is not a " + std::string(field.what)};
}

// The values of one field as bits.
Result<uint64_t> parseField(std::string_view text, const CronField& field) {
  uint64_t bits = 0;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (item.empty()) return Error{"an empty list item"};
    std::string_view range = item;
    unsigned step = 1;
    if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      // The minimum of 1 matters: with a step of 0 the loop that sets the bits would never end.
      const CronField step_field{"step", 1, field.max};
      auto parsed = parseValue(step_text, step_field);
      if (!parsed || step_text.find_first_not_of("0123456789") != std::string_view::npos) {
        return Error{"step " + quoted(step_text) + " is not a number from 1 to " +
                     std::to_string(field.max)};
      }
      step = *parsed;
      if (range != "*" && range.find('-') == std::string_view::npos) {
        return Error{quoted(item) + ": a step needs * or a range before it"};
      }
    }
    unsigned lo = field.min;
    unsigned hi = field.max;
    if (range != "*") {
      const size_t dash = range.find('-');
      auto first = parseValue(range.substr(0, dash), field);
      if (!first) return Error{first.error()};
      lo = hi = *first;
      if (dash != std::string_view::npos) {
        auto last = parseValue(range.substr(dash + 1), field);
        if (!last) return Error{last.error()};
        hi = *last;
        // The bounds are compared as numbers, after names are resolved. For weekdays "5-7" is
        // therefore accepted, but "fri-sun" is 5 to 0 and refused.
        if (lo > hi) return Error{"range " + quoted(range) + " runs backwards"};
      }
    }
    // Counts from the low bound, so "1-10/4" sets 1, 5 and 9. No field goes beyond 59, which keeps
    // the shift within 64 bits.
    for (unsigned v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return bits;
}

unsigned daysInMonth(int year, unsigned month) {
  using namespace std::chrono;
  return static_cast<unsigned>((std::chrono::year{year} / std::chrono::month{month} / last).day());
}

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

// Division rounding down, where C++ rounds toward zero. Times before 1970 need it: -1 / 60 is 0,
// but floorDiv(-1, 60) is -1, the minute that holds that second.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The first instant whose local time in `zone` is `local` (seconds, as if
// UTC); for a local time inside a gap, the end of the gap.
int64_t firstInstant(int64_t local, const TimeZone& zone) {
  // Offsets in force a day either side: every change near `local` lies
  // between them.
  const int32_t a = zone.OffsetAt(local - 86400);
  const int32_t b = zone.OffsetAt(local + 86400);
  std::optional<int64_t> best;
  for (const int32_t offset : {a, b}) {
    // An offset is a true reading only if it is in force at the instant it yields. When clocks go
    // back both may pass, and the smaller instant, the first pass, is kept.
    if (zone.OffsetAt(local - offset) == offset) {
      best = best ? std::min(*best, local - offset) : local - offset;
    }
  }
  if (best) return *best;
  // Skipped: find the change between the two readings.
  int64_t lo = local - std::max(a, b);
  int64_t hi = local - std::min(a, b);
  const int32_t before = zone.OffsetAt(lo);
  // Bisects with `lo` under the old offset and `hi` past the change, until they are one second
  // apart. Say the offset goes from 3600 to 7200 at T and `local` lies 1800 s into the gap: the
  // search starts with T-1800 and T+1800 and ends with `hi` at T.
  while (lo + 1 < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (zone.OffsetAt(mid) == before) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

// How far ahead Next looks: more than the eight years between two February
// 29ths over a century year that is not a leap year (2096 to 2104).
constexpr int k_years_ahead = 40;
constexpr int k_last_year = 9999;

}  // namespace

Result<CronExpr> CronExpr::Parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks leave an empty run, which must not count as a field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != k_fields.size()) {
    return Error{"cron " + quoted(text) + ": want 5 fields (minute hour day-of-month month " +
                 "day-of-week), found " + std::to_string(fields.size())};
  }
  CronExpr expr;
  uint64_t bits[5] = {};
  for (size_t f = 0; f < fields.size(); ++f) {
    auto parsed = parseField(fields[f], k_fields[f]);
    if (!parsed) {
      return Error{"cron " + quoted(text) + ": " + std::string(k_fields[f].what) + " " +
                   quoted(fields[f]) + ": " + parsed.error()};
    }
    bits[f] = *parsed;
  }
  expr.m_minutes = bits[0];
  expr.m_hours = static_cast<uint32_t>(bits[1]);
  expr.m_days = static_cast<uint32_t>(bits[2]);
  expr.m_months = static_cast<uint32_t>(bits[3]);
  // Moves Sunday written as 7 onto bit 0 and drops bit 7, to agree with c_encoding, which numbers
  // Sunday 0 to Saturday 6.
  expr.m_weekdays = static_cast<uint32_t>((bits[4] | (bits[4] >> 7)) & 0x7f);
  expr.m_any_day = fields[2].front() == '*';
  expr.m_any_weekday = fields[4].front() == '*';
  // With the weekday free, the days alone decide: some must exist in some
  // month (February of a leap year has 29).
  if (expr.m_any_weekday) {
    bool possible = false;
    for (unsigned m = 1; m <= 12 && !possible; ++m) {
      if (!(expr.m_months >> m & 1)) continue;
      // 2001 is not a leap year, so February gets its 29 by hand. "0 0 30 2 *" is refused here,
      // while "0 0 29 2 *" passes.
      const unsigned longest = m == 2 ? 29 : daysInMonth(2001, m);
      for (unsigned d = 1; d <= longest; ++d) possible = possible || (expr.m_days >> d & 1);
    }
    if (!possible) {
      return Error{"cron " + quoted(text) + ": no day of month falls in the months given"};
    }
  }
  return expr;
}

bool CronExpr::dayMatches(int year, unsigned month, unsigned day) const {
  const bool by_day = m_days >> day & 1;
  const unsigned weekday = std::chrono::weekday{
      std::chrono::sys_days{std::chrono::days{daysFromCivil(
          year, month, day)}}}.c_encoding();
  const bool by_weekday = m_weekdays >> weekday & 1;
  // If either field starts with *, both masks must agree; a plain * has all bits set and leaves
  // the choice to the other. If both are restricted, one is enough: "0 0 13 * 5" means the 13th
  // and also every Friday.
  if (m_any_day || m_any_weekday) return by_day && by_weekday;
  return by_day || by_weekday;
}

bool CronExpr::Matches(int year, unsigned month, unsigned day, unsigned hour,
                       unsigned minute) const {
  // Also keeps the shift counts below the width of the masks.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return false;
  return (m_months >> month & 1) && dayMatches(year, month, day) && (m_hours >> hour & 1) &&
         (m_minutes >> minute & 1);
}

// Tests the coarse units first. A mismatch moves `local` to the start of the next month, day or
// hour and begins again from the month, since the jump may have crossed into a new one. `local`
// only grows, so the loop ends at a match or past `last_year`.
std::optional<TimePoint> CronExpr::Next(TimePoint after, const TimeZone& zone) const {
  using namespace std::chrono;
  const int64_t after_s = after.UnixSeconds();
  // Years 1 to 9999, the span of our time points.
  if (after_s < -62135596800 || after_s > 253402300799) return std::nullopt;
  // The minute after `after`, in local time counted as if it were UTC.
  int64_t local = floorDiv(after_s + zone.OffsetAt(after_s), 60) * 60 + 60;
  const int first_year =
      static_cast<int>(year_month_day{sys_days{days{floorDiv(local, 86400)}}}.year());
  const int last_year = std::min(first_year + k_years_ahead, k_last_year);
  if (first_year < 1) return std::nullopt;
  while (true) {
    const int64_t day_number = floorDiv(local, 86400);
    const auto date = year_month_day{sys_days{days{day_number}}};
    const int y = static_cast<int>(date.year());
    if (y > last_year) return std::nullopt;
    const auto m = static_cast<unsigned>(date.month());
    const auto d = static_cast<unsigned>(date.day());
    const int64_t second = local - day_number * 86400;
    const auto hour = static_cast<unsigned>(second / 3600);
    const auto minute = static_cast<unsigned>(second % 3600 / 60);
    if (!(m_months >> m & 1)) {
      local = (m == 12 ? daysFromCivil(y + 1, 1, 1) : daysFromCivil(y, m + 1, 1)) * 86400;
      continue;
    }
    if (!dayMatches(y, m, d)) {
      local = (day_number + 1) * 86400;
      continue;
    }
    if (!(m_hours >> hour & 1)) {
      // For hour 23 this is 24 hours past midnight, which is the next day's start, so no special
      // case is needed.
      local = day_number * 86400 + static_cast<int64_t>(hour + 1) * 3600;
      continue;
    }
    // Bit 0 now stands for the current minute, and the count of trailing zeros is the wait. With
    // minutes 0 and 30 at minute 10, bit 30 moves to 20, so `local` advances 20 minutes. Zero
    // means that nothing is left in this hour.
    const uint64_t later = m_minutes >> minute;
    if (later == 0) {
      local = day_number * 86400 + static_cast<int64_t>(hour + 1) * 3600;
      continue;
    }
    local += static_cast<int64_t>(std::countr_zero(later)) * 60;
    // Any minute bit found is below 60, so `local` stays in this hour.
    const int64_t instant = firstInstant(local, zone);
    // firstInstant returns the first pass of a repeated local time. If `after` is already in the
    // second pass, that instant lies behind it, and the search goes on from the next minute.
    if (TimePoint(seconds(instant)) > after) return TimePoint(seconds(instant));
    local += 60;
  }
}

}  // namespace kilnyard
