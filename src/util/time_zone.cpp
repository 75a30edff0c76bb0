/*
 * Builds TimeZone values from zone files and POSIX TZ rules and answers which offset holds at an
 * instant. Loading by name checks the name, reads the file and parses it; parsing fills the
 * transition table and passes a non-empty footer to the same reader that serves a bare rule. The
 * lookup then picks the initial offset, the table or the rule by where the instant falls, relying
 * on the ascending order that parsing enforced. Bad input comes back as an error, except for the
 * local zone, which tries its next source and ends at UTC.
 */
#include "util/time_zone.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "util/fs.h"

namespace kilnyard {
namespace {

// Zone files are a few kilobytes; anything far larger is no zone file.
constexpr size_t k_max_tzif = size_t{1} << 20;
// No zone is further than a day from UTC.
constexpr int32_t k_max_offset = 26 * 3600;

// The caller must have checked that `at + n` lies within `bytes`, and `n` may be at most 8. The
// cast to unsigned char keeps a byte such as 0xF1 from being sign-extended over the bits already
// gathered.
uint64_t bigEndian(std::string_view bytes, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

bool isLeap(int y) { return std::chrono::year{y}.is_leap(); }

// The day (since 1970-01-01) on which `date` falls in year `y`.
int64_t ruleDay(const TimeZone::Rule::Date& date, int y) {
  using namespace std::chrono;
  const int64_t jan1 = daysFromCivil(y, 1, 1);
  // J60 is March 1 in every year: 59 days after January 1 normally, 60 in a leap year, hence the
  // extra day from 60 on. The 'D' form counts from 0 and does include February 29, so its day 59
  // is February 29 in a leap year and March 1 otherwise.
  if (date.kind == 'J') return jan1 + date.day - 1 + (isLeap(y) && date.day >= 60 ? 1 : 0);
  if (date.kind == 'D') return jan1 + date.day;
  const auto ym = year{y} / month{static_cast<unsigned>(date.month)};
  const weekday wd{static_cast<unsigned>(date.day)};
  // Week 5 means the last such weekday, which may be the fourth; asking for a fifth one by index
  // could name a day outside the month.
  const sys_days day = date.week >= 5
                           ? sys_days{ym / weekday_last{wd}}
                           : sys_days{ym / weekday_indexed{wd, static_cast<unsigned>(date.week)}};
  return day.time_since_epoch().count();
}

// Reads a POSIX TZ rule from the front of `s`.
class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : m_s(s) {}

  // Each helper eats what it recognises from the front of m_s, so the calls must follow the order
  // of the rule's text. "CET-1CEST,M3.5.0,M10.5.0/3" gives a standard offset of 3600, a summer
  // offset of 7200, and changes at 02:00 on the last Sunday of March and 03:00 on the last Sunday
  // of October.
  Result<TimeZone::Rule> Read() {
    TimeZone::Rule rule;
    if (!name()) return fail("bad zone abbreviation");
    auto std_offset = offset(24);
    if (!std_offset) return fail("bad standard offset");
    // POSIX counts hours west of UTC.
    rule.std_offset = -*std_offset;
    // dst_offset stays unset here, which is how ruleOffset knows that the zone has no summer time.
    if (m_s.empty()) return rule;
    if (!name()) return fail("bad summer time abbreviation");
    rule.dst_offset = rule.std_offset + 3600;
    if (!m_s.empty() && m_s.front() != ',') {
      auto dst = offset(24);
      if (!dst) return fail("bad summer time offset");
      rule.dst_offset = -*dst;
    }
    // Summer time named without dates: the dates of the United States.
    if (m_s.empty()) {
      rule.start = {'M', 3, 2, 0, 7200};
      rule.end = {'M', 11, 1, 0, 7200};
      return rule;
    }
    // The short circuit runs these in text order, and the final test rejects anything left after
    // the second date.
    if (!take(',') || !date(rule.start) || !take(',') || !date(rule.end) || !m_s.empty()) {
      return fail("bad summer time dates");
    }
    return rule;
  }

 private:
  Error fail(std::string_view what) const { return Error{"time zone rule: " + std::string(what)}; }

  // Consumes `c` only on a match, so callers can use it to probe for optional parts.
  bool take(char c) {
    if (m_s.empty() || m_s.front() != c) return false;
    m_s.remove_prefix(1);
    return true;
  }

  // "<+0330>" or three or more letters.
  bool name() {
    if (take('<')) {
      const size_t end = m_s.find('>');
      // With '<' already taken, `end` is the length of the quoted name.
      if (end == std::string_view::npos || end < 3) return false;
      m_s.remove_prefix(end + 1);
      return true;
    }
    size_t n = 0;
    while (n < m_s.size() && std::isalpha(static_cast<unsigned char>(m_s[n]))) ++n;
    if (n < 3) return false;
    m_s.remove_prefix(n);
    return true;
  }

  std::optional<int> number(int max) {
    int v = 0;
    size_t n = 0;
    // Stopping at three digits keeps `v` below 1000, so it cannot overflow; a fourth digit stays
    // in m_s for the next step to trip over.
    while (n < m_s.size() && n < 3 && std::isdigit(static_cast<unsigned char>(m_s[n]))) {
      v = v * 10 + (m_s[n] - '0');
      ++n;
    }
    if (n == 0 || v > max) return std::nullopt;
    m_s.remove_prefix(n);
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
  std::optional<int32_t> offset(int max_hours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    int32_t seconds = *h * 3600;
    if (take(':')) {
      auto m = number(59);
      if (!m) return std::nullopt;
      seconds += *m * 60;
      if (take(':')) {
        auto s = number(59);
        if (!s) return std::nullopt;
        seconds += *s;
      }
    }
    // The sign covers minutes and seconds too: "-3:30" gives -12600, which Read negates to 12600
    // east of UTC.
    return sign * seconds;
  }

  bool date(TimeZone::Rule::Date& d) {
    if (take('J')) {
      auto n = number(365);
      if (!n || *n < 1) return false;
      d = {'J', 0, 0, *n, 7200};
    } else if (take('M')) {
      auto m = number(12);
      if (!m || *m < 1 || !take('.')) return false;
      auto w = number(5);
      if (!w || *w < 1 || !take('.')) return false;
      auto wd = number(6);
      if (!wd) return false;
      d = {'M', *m, *w, *wd, 7200};
    } else {
      auto n = number(365);
      if (!n) return false;
      d = {'D', 0, 0, *n, 7200};
    }
    // The time of the change is optional and may be signed; without it the 02:00 set above stands.
    if (take('/')) {
      auto t = offset(167);
      if (!t) return false;
      d.time = *t;
    }
    return true;
  }

  std::string_view m_s;
};

bool validName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' &&
        c != '+' && c != '.')
      return false;
  }
  size_t start = 0;
  // `<=` makes a trailing slash count: for "a/" the last pass starts at the end, finds an empty
  // part and refuses the name.
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<TimeZone> TimeZone::FromRule(std::string_view rule, std::string name) {
  auto read = RuleReader(rule).Read();
  if (!read) return Error{read.error()};
  TimeZone zone;
  zone.m_name = std::move(name);
  zone.m_initial = read->std_offset;
  zone.m_rule = *read;
  return zone;
}

Result<TimeZone> TimeZone::Parse(std::string_view tzif, std::string name) {
  auto bad = [&](std::string_view what) {
    return Error{"time zone " + name + ": " + std::string(what)};
  };
  constexpr size_t k_header = 44;
  if (tzif.size() < k_header || tzif.substr(0, 4) != "TZif") return bad("not a zone file");
  struct Counts {
    uint64_t isut, isstd, leap, time, type, chars;
  };
  // Needs a whole 44-byte header at `at`; both uses are preceded by a size check.
  auto counts = [&](size_t at) {
    return Counts{bigEndian(tzif, at + 20, 4), bigEndian(tzif, at + 24, 4),
                  bigEndian(tzif, at + 28, 4), bigEndian(tzif, at + 32, 4),
                  bigEndian(tzif, at + 36, 4), bigEndian(tzif, at + 40, 4)};
  };
  // One data block holds the times, a type index per time, 6-byte type records, name characters,
  // leap records and two sets of flags. With 4-byte times, 1 transition, 2 types and 8 characters
  // that is 4 + 1 + 12 + 8 = 25 bytes.
  auto blockSize = [](const Counts& c, uint64_t time_size) {
    return c.time * time_size + c.time + c.type * 6 + c.chars + c.leap * (time_size + 4) + c.isstd +
           c.isut;
  };
  size_t at = 0;
  Counts c = counts(at);
  uint64_t time_size = 4;
  // Bounding each count first keeps the size sums far from overflow.
  if (c.time > k_max_tzif || c.type > k_max_tzif || c.chars > k_max_tzif || c.leap > k_max_tzif ||
      c.isstd > k_max_tzif || c.isut > k_max_tzif)
    return bad("counts out of range");
  if (tzif[4] != '\0') {
    // Version 2 and later repeat the data with 64-bit times, then a rule.
    const uint64_t v1 = blockSize(c, 4);
    // Leaves room for the second header, and also ensures that `tzif.size() - data` below cannot
    // wrap.
    if (tzif.size() < k_header * 2 + v1) return bad("truncated");
    at = k_header + v1;
    if (tzif.substr(at, 4) != "TZif") return bad("no second header");
    c = counts(at);
    time_size = 8;
    if (c.time > k_max_tzif || c.type > k_max_tzif || c.chars > k_max_tzif || c.leap > k_max_tzif ||
        c.isstd > k_max_tzif || c.isut > k_max_tzif)
      return bad("counts out of range");
  }
  const size_t data = at + k_header;
  const uint64_t size = blockSize(c, time_size);
  if (tzif.size() - data < size) return bad("truncated");
  // Type 0 supplies the initial offset, so at least one record must exist.
  if (c.type == 0) return bad("no local time types");

  TimeZone zone;
  zone.m_name = name;
  std::vector<int32_t> type_offsets(c.type);
  const size_t types_at = data + c.time * time_size + c.time;
  for (size_t i = 0; i < c.type; ++i) {
    // Only the first four bytes of each record, the signed offset, are used: 0xFFFFF1F0 becomes
    // -3600.
    const auto raw = static_cast<uint32_t>(bigEndian(tzif, types_at + i * 6, 4));
    const auto offset = static_cast<int32_t>(raw);
    if (offset > k_max_offset || offset < -k_max_offset) return bad("offset out of range");
    type_offsets[i] = offset;
  }
  zone.m_transitions.reserve(c.time);
  zone.m_offsets.reserve(c.time);
  for (size_t i = 0; i < c.time; ++i) {
    const uint64_t raw = bigEndian(tzif, data + i * time_size, time_size);
    // A 32-bit time must pass through int32_t to keep its sign, or instants before 1970 would turn
    // into large positive ones.
    const int64_t when = time_size == 8 ? static_cast<int64_t>(raw)
                                        : static_cast<int64_t>(static_cast<int32_t>(raw));
    const auto type = static_cast<unsigned char>(tzif[data + c.time * time_size + i]);
    if (type >= c.type) return bad("transition to an unknown type");
    // OffsetAt searches this table by bisection, so duplicates and steps backwards are refused.
    if (!zone.m_transitions.empty() && when <= zone.m_transitions.back()) {
      return bad("transitions out of order");
    }
    zone.m_transitions.push_back(when);
    zone.m_offsets.push_back(type_offsets[type]);
  }
  // RFC 8536 3.2: type 0 is in force before the first transition.
  zone.m_initial = type_offsets[0];
  // The footer follows only the 64-bit block. When it is absent or empty m_rule stays unset, and
  // the last transition's offset holds from then on.
  if (time_size == 8) {
    std::string_view footer = tzif.substr(data + size);
    if (footer.size() >= 2 && footer.front() == '\n') {
      footer.remove_prefix(1);
      footer = footer.substr(0, footer.find('\n'));
      if (!footer.empty()) {
        auto rule = RuleReader(footer).Read();
        if (!rule) return bad(rule.error());
        zone.m_rule = *rule;
      }
    }
  }
  return zone;
}

Result<TimeZone> TimeZone::Load(std::string_view name) {
  if (!validName(name)) return Error{"time zone \"" + std::string(name) + "\": not a zone name"};
  const std::string path = std::string(k_zoneinfo_dir) + "/" + std::string(name);
  auto text = ReadFile(path);
  if (!text) return Error{"time zone \"" + std::string(name) + "\": " + text.error()};
  if (text->size() > k_max_tzif) return Error{"time zone \"" + std::string(name) + "\": too large"};
  return Parse(*text, std::string(name));
}

TimeZone TimeZone::Local() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view value = tz;
    if (value.front() == ':') value.remove_prefix(1);
    // A value without a leading slash is tried as a zone name first, then as a rule. The commas in
    // a rule with dates fail the name check, so it goes straight to FromRule. If nothing fits,
    // control falls through to /etc/localtime.
    if (value.starts_with("/")) {
      if (auto text = ReadFile(std::string(value)); text && text->size() <= k_max_tzif) {
        if (auto zone = Parse(*text, std::string(value))) return *zone;
      }
    } else if (auto zone = Load(value)) {
      return *zone;
    } else if (auto rule = FromRule(value, std::string(value))) {
      return *rule;
    }
  }
  std::string name = "/etc/localtime";
  // The zone's name for the log, when /etc/localtime links into the database.
  char target[PATH_MAX];
  // readlink adds no terminator, so the view takes its length from `n`.
  // "/usr/share/zoneinfo/Europe/Berlin" yields "Europe/Berlin", 9 being the length of "zoneinfo/".
  if (ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1); n > 0) {
    const std::string_view link(target, static_cast<size_t>(n));
    if (const size_t at = link.find("zoneinfo/"); at != std::string_view::npos) {
      name = std::string(link.substr(at + 9));
    }
  }
  if (auto text = ReadFile("/etc/localtime"); text && text->size() <= k_max_tzif) {
    if (auto zone = Parse(*text, name)) return *zone;
  }
  return TimeZone();
}

// Must be called only when m_rule is set.
int32_t TimeZone::ruleOffset(int64_t t) const {
  const Rule& rule = *m_rule;
  if (!rule.dst_offset) return rule.std_offset;
  // Division truncates toward zero, so a negative remainder takes one day off: one second before
  // the epoch at offset 0 is day -1, in 1969.
  const int64_t local_days = (t + rule.std_offset) / 86400 - ((t + rule.std_offset) % 86400 < 0);
  using namespace std::chrono;
  const int y = static_cast<int>(year_month_day{sys_days{days{local_days}}}.year());
  // Summer time starts by the standard clock and ends by the summer clock, so each change
  // subtracts its own offset. For the CET rule, 02:00 less one hour and 03:00 less two both give
  // 01:00 UTC.
  const int64_t start = ruleDay(rule.start, y) * 86400 + rule.start.time - rule.std_offset;
  const int64_t end = ruleDay(rule.end, y) * 86400 + rule.end.time - *rule.dst_offset;
  // Southern zones keep summer time over the turn of the year.
  const bool summer = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return summer ? *rule.dst_offset : rule.std_offset;
}

int32_t TimeZone::OffsetAt(int64_t t) const {
  // Years 1 to 9999, the span of our time points, keep the date arithmetic
  // in range.
  t = std::clamp<int64_t>(t, -62135596800, 253402300799);
  if (m_transitions.empty()) return m_rule ? ruleOffset(t) : m_initial;
  if (t < m_transitions.front()) return m_initial;
  if (t >= m_transitions.back() && m_rule) return ruleOffset(t);
  // `t` is at or past the first transition here, so the index is never below 0. An instant equal
  // to a transition already gets the new offset: with transitions 100 and 200, 150 picks entry 0
  // and 200 picks entry 1.
  const auto it = std::upper_bound(m_transitions.begin(), m_transitions.end(), t);
  return m_offsets[static_cast<size_t>(it - m_transitions.begin()) - 1];
}

}  // namespace kilnyard
