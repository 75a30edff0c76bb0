// Time text forms: RFC 3339 in and out, the page forms, durations and the
// local stamp of backup names. Calendar arithmetic is done with <chrono> so
// that no locale or C time function takes part except for the local offset.
#include "util/time.h"

#include <time.h>

#include <cstdint>
#include <limits>

namespace kilnyard {
namespace {

using namespace std::chrono;

// Wide enough for nanoseconds over the whole range of years we parse; a GCC
// and Clang extension, marked so that -Wpedantic accepts it.
__extension__ typedef __int128 Int128;

// Broken-down UTC (or offset-shifted) time.
struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999'999'999
};

// From whole seconds since the epoch and the nanoseconds past them.
Fields splitSeconds(int64_t secs, int64_t nanos) {
  int64_t day_count = secs / 86400;
  int64_t in_day = secs % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --day_count;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  Fields f;
  f.year = int(ymd.year());
  f.month = unsigned(ymd.month());
  f.day = unsigned(ymd.day());
  f.hour = unsigned(in_day / 3600);
  f.minute = unsigned(in_day / 60 % 60);
  f.second = unsigned(in_day % 60);
  f.nanos = nanos;
  return f;
}

// The wall clock of `t` in its own offset.
Fields split(TimePoint t) { return splitSeconds(t.UnixSeconds() + t.Offset(), t.Nanosecond()); }

void appendDigits(std::string& out, int64_t value, int width) {
  // Built backwards in a buffer and appended at once.
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool negative = value < 0;
  uint64_t u = negative ? uint64_t(0) - uint64_t(value) : uint64_t(value);
  do {
    *--p = char('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (end - p < width && p > buf + 1) *--p = '0';
  if (negative) *--p = '-';
  out.append(p, size_t(end - p));
}

// ".25" for 250ms; nothing when `nanos` is zero.
void appendFraction(std::string& out, int64_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = char('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, size_t(len));
}

void appendDate(std::string& out, const Fields& f) {
  appendDigits(out, f.year, 4);
  out.push_back('-');
  appendDigits(out, f.month, 2);
  out.push_back('-');
  appendDigits(out, f.day, 2);
}

void appendClock(std::string& out, const Fields& f) {
  appendDigits(out, f.hour, 2);
  out.push_back(':');
  appendDigits(out, f.minute, 2);
  out.push_back(':');
  appendDigits(out, f.second, 2);
}

Error parseError(std::string_view text, std::string_view why) {
  // A stray huge value must not make a huge message.
  constexpr size_t k_shown = 64;
  std::string msg = "parsing time \"";
  msg.append(text.substr(0, k_shown));
  msg.append(text.size() > k_shown ? "...\" as RFC 3339: " : "\" as RFC 3339: ");
  msg.append(why);
  return Error{std::move(msg)};
}

// Reads exactly `n` digits at `pos`.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// "+05:30" (with `colon`) or "+0530"; "-08" with `hours_only`.
void appendOffset(std::string& out, int32_t offset, bool colon, bool hours_only = false) {
  out.push_back(offset < 0 ? '-' : '+');
  const int32_t magnitude = offset < 0 ? -offset : offset;
  appendDigits(out, magnitude / 3600, 2);
  if (hours_only) return;
  if (colon) out.push_back(':');
  appendDigits(out, magnitude / 60 % 60, 2);
}

}  // namespace

Nanos operator-(const TimePoint& a, const TimePoint& b) {
  const Int128 ns = (Int128(a.m_sec) - b.m_sec) * 1'000'000'000 + (a.m_nsec - b.m_nsec);
  if (ns > std::numeric_limits<int64_t>::max()) return Nanos::max();
  if (ns < std::numeric_limits<int64_t>::min()) return Nanos::min();
  return Nanos{int64_t(ns)};
}

TimePoint operator+(const TimePoint& t, Nanos d) {
  int64_t secs = d.count() / 1'000'000'000;
  int64_t nanos = t.m_nsec + d.count() % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  } else if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    ++secs;
  }
  return TimePoint::FromUnix(t.m_sec + secs, int32_t(nanos), t.m_offset);
}

TimePoint Now() { return TimePoint(system_clock::now().time_since_epoch()); }

void AppendRFC3339(std::string& out, TimePoint t) {
  const Fields f = split(t);
  appendDate(out, f);
  out.push_back('T');
  appendClock(out, f);
  appendFraction(out, f.nanos);
  if (t.Offset() == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, t.Offset(), true);
  }
}

std::string FormatRFC3339(TimePoint t) {
  std::string out;
  out.reserve(36);
  AppendRFC3339(out, t);
  return out;
}

Result<TimePoint> ParseRFC3339(std::string_view text) {
  size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, d)) {
    return parseError(text, "bad date, want YYYY-MM-DD");
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) {
    return parseError(text, "missing \"T\" between date and time");
  }
  ++pos;
  if (!readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, s)) {
    return parseError(text, "bad time of day, want hh:mm:ss");
  }
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok()) return parseError(text, "day out of range");
  if (h > 23) return parseError(text, "hour out of range");
  if (mi > 59) return parseError(text, "minute out of range");
  if (s > 59) return parseError(text, "second out of range");

  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are below our resolution and are dropped.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return parseError(text, "empty fraction of second");
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }

  int64_t offset_secs = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!readDigits(text, pos, 2, oh) || !expect(text, pos, ':') || !readDigits(text, pos, 2, om)) {
      return parseError(text, "bad time zone offset, want +hh:mm");
    }
    if (oh > 23 || om > 59) return parseError(text, "time zone offset out of range");
    offset_secs = sign * (int64_t{oh} * 3600 + int64_t{om} * 60);
  } else {
    return parseError(text, "missing time zone (\"Z\" or +hh:mm)");
  }
  if (pos != text.size()) return parseError(text, "extra text after time");

  const int64_t secs = int64_t(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                       int64_t{h} * 3600 + int64_t{mi} * 60 + s - offset_secs;
  return TimePoint::FromUnix(secs, int32_t(nanos), int32_t(offset_secs));
}

void AppendShortTime(std::string& out, TimePoint t) {
  const Fields f = split(t);
  appendDigits(out, f.month, 2);
  out.push_back('/');
  appendDigits(out, f.day, 2);
  out.push_back(' ');
  appendClock(out, f);
  out.push_back(' ');
  appendOffset(out, t.Offset(), false, true);
}

std::string FormatShortTime(TimePoint t) {
  std::string out;
  out.reserve(20);
  AppendShortTime(out, t);
  return out;
}

void AppendLongTime(std::string& out, TimePoint t) {
  const Fields f = split(t);
  appendDate(out, f);
  out.push_back(' ');
  appendClock(out, f);
  appendFraction(out, f.nanos);
  out.push_back(' ');
  appendOffset(out, t.Offset(), false);
  out.push_back(' ');
  if (t.Offset() == 0) {
    out.append("UTC");
  } else {
    // A fixed offset has no zone name: it stands in for one.
    appendOffset(out, t.Offset(), false);
  }
}

std::string FormatLongTime(TimePoint t) {
  std::string out;
  out.reserve(40);
  AppendLongTime(out, t);
  return out;
}

std::string FormatDuration(Nanos d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

void AppendDuration(std::string& out, Nanos d) {
  const int64_t raw = d.count();
  // Unsigned magnitude so that the most negative value has one too.
  uint64_t u = raw < 0 ? uint64_t(0) - uint64_t(raw) : uint64_t(raw);
  if (u == 0) {
    out.append("0s");
    return;
  }
  if (raw < 0) out.push_back('-');

  // `value` in units of 10^-`prec`, fraction trailing zeros dropped.
  auto appendScaled = [&out](uint64_t value, int prec) {
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    appendDigits(out, int64_t(value / scale), 1);
    uint64_t frac = value % scale;
    if (frac == 0) return;
    char digits[9];
    for (int i = prec - 1; i >= 0; --i) {
      digits[i] = char('0' + frac % 10);
      frac /= 10;
    }
    int len = prec;
    while (digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, size_t(len));
  };

  constexpr uint64_t k_second = 1'000'000'000;
  if (u < 1'000) {
    appendScaled(u, 0);
    out.append("ns");
  } else if (u < 1'000'000) {
    appendScaled(u, 3);
    out.append("\u00b5s");
  } else if (u < k_second) {
    appendScaled(u, 6);
    out.append("ms");
  } else {
    const uint64_t total_secs = u / k_second;
    const uint64_t hours_part = total_secs / 3600;
    const uint64_t minutes_part = total_secs / 60 % 60;
    if (hours_part > 0) {
      appendDigits(out, int64_t(hours_part), 1);
      out.push_back('h');
    }
    if (hours_part > 0 || minutes_part > 0) {
      appendDigits(out, int64_t(minutes_part), 1);
      out.push_back('m');
    }
    appendScaled(u % (60 * k_second), 9);
    out.push_back('s');
  }
}

std::string FormatLocalStamp(TimePoint t) {
  const int64_t secs = t.UnixSeconds();
  const time_t tsecs = time_t(secs);
  struct tm local {};
  long offset = 0;
  if (localtime_r(&tsecs, &local)) offset = local.tm_gmtoff;
  const Fields f = splitSeconds(secs + offset, 0);
  std::string out;
  out.reserve(20);
  appendDate(out, f);
  out.push_back(' ');
  appendClock(out, f);
  return out;
}

Result<Nanos> ParseDuration(std::string_view text) {
  const std::string quoted = "invalid duration \"" + std::string(text) + "\"";
  if (text.empty()) return Error{quoted};
  struct Unit {
    std::string_view name;
    int64_t nanos;
  };
  // Longest names first, so that "ms" is not read as minutes.
  static constexpr Unit k_units[] = {
      {"ms", 1'000'000}, {"h", 3'600'000'000'000}, {"m", 60'000'000'000}, {"s", 1'000'000'000}};
  constexpr int64_t k_max = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  while (!text.empty()) {
    // Whole part, then an optional fraction of up to nine digits.
    int64_t whole = 0;
    size_t i = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (whole > (k_max - 9) / 10) return Error{quoted + ": too large"};
      whole = whole * 10 + (text[i++] - '0');
    }
    int64_t frac = 0, frac_scale = 1;
    size_t digits = i;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (frac_scale < 1'000'000'000) {
          frac = frac * 10 + (text[i] - '0');
          frac_scale *= 10;
        }
        ++i;
        ++digits;
      }
    }
    if (digits == 0) return Error{quoted};
    text.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const Unit& u : k_units) {
      if (text.starts_with(u.name)) {
        unit = &u;
        break;
      }
    }
    if (!unit) return Error{quoted + ": missing unit (h, m, s or ms)"};
    text.remove_prefix(unit->name.size());
    if (whole > k_max / unit->nanos) return Error{quoted + ": too large"};
    // frac < frac_scale, so both products stay well inside 64 bits.
    const int64_t part = whole * unit->nanos + (unit->nanos / frac_scale) * frac +
                         (unit->nanos % frac_scale) * frac / frac_scale;
    if (part > k_max - total) return Error{quoted + ": too large"};
    total += part;
  }
  return Nanos{total};
}

}  // namespace kilnyard
