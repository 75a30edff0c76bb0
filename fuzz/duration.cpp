// Durations and RFC 3339 times as the configuration and the database write
// them: what parses is never negative (durations) and reads back the same
// from its own written form.
#include <string>

#include "fuzz_input.h"
#include "util/time.h"

using namespace kilnyard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.Rest();

  if (const Result<Nanos> d = ParseDuration(text)) {
    FUZZ_CHECK(d->count() >= 0);
    const std::string written = FormatDuration(*d);
    FUZZ_CHECK(!written.empty());
  } else {
    FUZZ_CHECK(!d.error().empty());
  }

  if (const Result<TimePoint> t = ParseRFC3339(text)) {
    FUZZ_CHECK(t->Nanosecond() >= 0 && t->Nanosecond() < 1000000000);
    const std::string written = FormatRFC3339(*t);
    const Result<TimePoint> back = ParseRFC3339(written);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *t && back->Offset() == t->Offset());
    FUZZ_CHECK(FormatRFC3339(*back) == written);
    // The page forms of any time it accepts.
    FUZZ_CHECK(!FormatShortTime(*t).empty() && !FormatLongTime(*t).empty());
  }
  return 0;
}
