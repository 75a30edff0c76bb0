// Query strings and the integer parameters read from them, and the percent
// codecs: decoding then encoding is stable, encoding then decoding gives the
// bytes back, and ParseInt agrees with a plain reference parser.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "http/url.h"
#include "util/escape.h"
#include "util/number.h"

using namespace kilnyard;

namespace {

// Optional sign, then digits only, within the 64-bit range.
std::optional<int64_t> referenceInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(digits);
  int64_t v = 0;
  auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), v);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return v;
}

void checkInt(std::string_view text) {
  const Result<int64_t> got = ParseInt(text);
  const std::optional<int64_t> want = referenceInt(text);
  FUZZ_CHECK(got.ok() == want.has_value());
  if (got) FUZZ_CHECK(*got == *want);
  if (!got) FUZZ_CHECK(got.error().starts_with("parsing "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view key = in.Field('\n');
  const std::string_view query = in.Rest();

  // Every parameter the handlers read as an integer goes through ParseInt.
  for (std::string_view name :
       {key, std::string_view("limit"), std::string_view("id"), std::string_view("offset")}) {
    if (auto value = http::QueryValue(query, name)) checkInt(*value);
  }
  checkInt(query);

  // Query form: unescaping what QueryEscape wrote gives the bytes back.
  const std::string unescaped = QueryUnescape(query);
  FUZZ_CHECK(QueryUnescape(QueryEscape(unescaped)) == unescaped);

  // Path form: a decoded path encodes to a form that decodes to it again,
  // and encoding that once more changes nothing.
  if (auto decoded = PercentDecode(query)) {
    const std::string encoded = PathEscapeSegments(*decoded);
    const std::optional<std::string> again = PercentDecode(encoded);
    FUZZ_CHECK(again.has_value() && *again == *decoded);
    FUZZ_CHECK(PathEscapeSegments(*again) == encoded);
  }
  const std::string raw(query);
  FUZZ_CHECK(PercentDecode(PathEscapeSegments(raw)) == raw);

  // A Location never names another host, whatever it was made from.
  const std::string location = http::SafeLocation(query);
  FUZZ_CHECK(!location.starts_with("//"));
  for (char c : location) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != '\\');
  return 0;
}
