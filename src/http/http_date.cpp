// HTTP-date formatting and parsing, locale-independent.
#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace kilnyard::http {
namespace {

// Starts at Sunday to match weekday::c_encoding(), which FormatHttpDate uses as the index.
constexpr std::array<std::string_view, 7> k_days = {"Sun", "Mon", "Tue", "Wed",
                                                    "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> k_long_days = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The position is the month's number less one: the parsers add one to OneOf's result, and
// FormatHttpDate subtracts it again.
constexpr std::array<std::string_view, 12> k_months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads fixed-width fields off the front of a string; any mismatch sticks.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : m_s(s) {}

  bool Ok() const { return m_ok; }
  bool AtEnd() const { return m_ok && m_s.empty(); }

  // After one mismatch each further read leaves the input alone, so the parsers can read their
  // fields in a row and test once at the end, with AtEnd.
  void Literal(std::string_view lit) {
    if (m_ok && m_s.substr(0, lit.size()) == lit) {
      m_s.remove_prefix(lit.size());
    } else {
      m_ok = false;
    }
  }

  // Exactly `width` digits; a leading blank counts as a zero when `blank_pad`.
  int Digits(size_t width, bool blank_pad = false) {
    if (!m_ok || m_s.size() < width) return fail();
    int v = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = m_s[i];
      // Only the first position may be blank, and not in a field one wide: " 6" reads as 6, while
      // two blanks fail.
      if (i == 0 && blank_pad && c == ' ' && width > 1) continue;
      if (c < '0' || c > '9') return fail();
      v = v * 10 + (c - '0');
    }
    m_s.remove_prefix(width);
    return v;
  }

  // Index of the first of `names` that starts the input.
  template <size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    if (!m_ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      if (m_s.substr(0, names[i].size()) == names[i]) {
        m_s.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    return fail();
  }

 private:
  // Returns -1 so that Digits and OneOf can fail in one statement. The value may land in Fields,
  // but is thrown away there because AtEnd is then false.
  int fail() {
    m_ok = false;
    return -1;
  }
  std::string_view m_s;
  bool m_ok = true;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void scanTime(Scanner& in, Fields& f) {
  f.hour = in.Digits(2);
  in.Literal(":");
  f.minute = in.Digits(2);
  in.Literal(":");
  f.second = in.Digits(2);
}

std::optional<std::time_t> toEpoch(const Fields& f) {
  using namespace std::chrono;
  // Only reached after a complete scan, so month is 1 to 12 here; ok() rejects days that the month
  // lacks, such as 30 February.
  const year_month_day ymd{year{f.year}, month{static_cast<unsigned>(f.month)},
                           day{static_cast<unsigned>(f.day)}};
  // 60 is a leap second.
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const auto days = sys_days{ymd}.time_since_epoch().count();
  // Days since 1970 times 86400, plus the time of day: 6 November 1994 is day 9075, so 08:49:37
  // gives 784080000 + 31777 = 784111777. A second of 60 yields the first second of the next
  // minute.
  return static_cast<std::time_t>(days) * 86400 + std::time_t{f.hour} * 3600 +
         std::time_t{f.minute} * 60 + f.second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseImfFixdate(std::string_view text) {
  Scanner in(text);
  Fields f;
  // The day name must be one of the seven, but its index is dropped: the date alone decides the
  // result.
  in.OneOf(k_days);
  in.Literal(", ");
  f.day = in.Digits(2);
  in.Literal(" ");
  f.month = in.OneOf(k_months) + 1;
  in.Literal(" ");
  f.year = in.Digits(4);
  in.Literal(" ");
  scanTime(in, f);
  in.Literal(" GMT");
  // Catches a mismatch in the fields above as well as text left over after " GMT".
  if (!in.AtEnd()) return std::nullopt;
  return toEpoch(f);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::time_t> parseRfc850(std::string_view text) {
  Scanner in(text);
  Fields f;
  in.OneOf(k_long_days);
  in.Literal(", ");
  f.day = in.Digits(2);
  in.Literal("-");
  f.month = in.OneOf(k_months) + 1;
  in.Literal("-");
  // 94 becomes 1994 and 68 becomes 2068. A failed read gives -1 here, and AtEnd rejects the text
  // below.
  const int yy = in.Digits(2);
  // Two-digit years from 69 on are taken as the 1900s, the rest as the 2000s.
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  in.Literal(" ");
  scanTime(in, f);
  in.Literal(" GMT");
  if (!in.AtEnd()) return std::nullopt;
  return toEpoch(f);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::time_t> parseAsctime(std::string_view text) {
  Scanner in(text);
  Fields f;
  in.OneOf(k_days);
  in.Literal(" ");
  f.month = in.OneOf(k_months) + 1;
  in.Literal(" ");
  // This form pads a one-digit day with a blank instead of a zero.
  f.day = in.Digits(2, /*blank_pad=*/true);
  in.Literal(" ");
  scanTime(in, f);
  in.Literal(" ");
  f.year = in.Digits(4);
  if (!in.AtEnd()) return std::nullopt;
  return toEpoch(f);
}

void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string FormatHttpDate(std::time_t t) {
  using namespace std::chrono;
  // The form has four year digits.
  constexpr std::time_t k_last = 253402300799;  // 9999-12-31 23:59:59
  const sys_seconds tp{seconds{std::clamp<std::time_t>(t, 0, k_last)}};
  // Midnight UTC of the day; what tp has beyond it is the time of day that hms splits up.
  const sys_days day_point = floor<days>(tp);
  const year_month_day ymd{day_point};
  const hh_mm_ss hms{tp - day_point};
  std::string out;
  out.reserve(29);
  out.append(k_days[weekday{day_point}.c_encoding()]);
  out.append(", ");
  put2(out, static_cast<unsigned>(ymd.day()));
  out.push_back(' ');
  out.append(k_months[static_cast<unsigned>(ymd.month()) - 1]);
  out.push_back(' ');
  const int y = static_cast<int>(ymd.year());
  // put2 writes two digits, so the year goes out in halves: 1994 as 19 and 94.
  put2(out, static_cast<unsigned>(y / 100));
  put2(out, static_cast<unsigned>(y % 100));
  out.push_back(' ');
  put2(out, static_cast<unsigned>(hms.hours().count()));
  out.push_back(':');
  put2(out, static_cast<unsigned>(hms.minutes().count()));
  out.push_back(':');
  put2(out, static_cast<unsigned>(hms.seconds().count()));
  out.append(" GMT");
  return out;
}

std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  // A text can match at most one form, so the order does not change the result: "Sunday, ..."
  // starts with "Sun" but then fails at the ", " that parseImfFixdate wants next. Each try scans
  // the text from its start with its own Scanner.
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

}  // namespace kilnyard::http
