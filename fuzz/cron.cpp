// The cron parser: any text is parsed or refused with a message, without
// fault; for an accepted expression and a few fixed instants, the next firing
// is strictly later, matches the expression (in UTC, where no local time is
// skipped), no minute between them matches, and firing again moves on.
#include <chrono>
#include <string>

#include "fuzz_input.h"
#include "util/cron.h"

using namespace kilnyard;

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute;
};

Civil civilOf(int64_t unix_seconds) {
  using namespace std::chrono;
  const int64_t days_since = unix_seconds / 86400 - (unix_seconds % 86400 < 0);
  const int64_t second = unix_seconds - days_since * 86400;
  const year_month_day date{sys_days{days{days_since}}};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
          static_cast<unsigned>(date.day()), static_cast<unsigned>(second / 3600),
          static_cast<unsigned>(second % 3600 / 60)};
}

bool matches(const CronExpr& expr, int64_t unix_seconds) {
  const Civil c = civilOf(unix_seconds);
  return expr.Matches(c.year, c.month, c.day, c.hour, c.minute);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.Rest();
  auto expr = CronExpr::Parse(text);
  if (!expr) {
    FUZZ_CHECK(!expr.error().empty());
    return 0;
  }
  static const TimeZone berlin = TimeZone::Load("Europe/Berlin").value();
  const TimeZone utc;
  // Ordinary days, a leap day, the two changes of Berlin's clocks, a turn
  // of the year, and far ahead.
  static constexpr int64_t k_instants[] = {
      1767225600,  // 2026-01-01T00:00:00Z
      1772320830,  // 2026-02-28T23:20:30Z
      1774745940,  // 2026-03-29T00:59:00Z
      1792889999,  // 2026-10-25T00:59:59Z
      1830297599,  // 2027-12-31T23:59:59Z
      4102444800,  // 2100-01-01T00:00:00Z
  };
  for (const int64_t instant : k_instants) {
    const TimePoint after = TimePoint::FromUnix(instant, 0);
    for (const TimeZone* zone : {&utc, &berlin}) {
      const auto next = expr->Next(after, *zone);
      // Every accepted expression fires within the years Next looks ahead.
      FUZZ_CHECK(next.has_value());
      FUZZ_CHECK(*next > after);
      FUZZ_CHECK(next->UnixSeconds() % 60 == 0);
      const auto again = expr->Next(*next, *zone);
      FUZZ_CHECK(again.has_value() && *again > *next);
      if (zone != &utc) continue;
      FUZZ_CHECK(matches(*expr, next->UnixSeconds()));
      // Nothing skipped: within two days, every minute in between is checked.
      if (next->UnixSeconds() - instant <= 2 * 86400) {
        for (int64_t t = (instant / 60 + 1) * 60; t < next->UnixSeconds(); t += 60) {
          FUZZ_CHECK(!matches(*expr, t));
        }
      }
    }
  }
  return 0;
}
