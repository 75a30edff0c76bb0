#include "util/number.h"

#include <limits>
#include <string>

#include "util/json.h"

namespace kilnyard {
namespace {

// The text quoted so that control bytes and odd encodings cannot garble the
// message it goes into.
Error parseError(std::string_view text, std::string_view why) {
  std::string message = "parsing ";
  AppendJsonString(message, text);
  message += ": ";
  message += why;
  return Error{std::move(message)};
}

}  // namespace

Result<int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return parseError(text, "not a decimal integer");
  // Accumulate as a negative number: its range holds the most negative value.
  constexpr int64_t k_min = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return parseError(text, "not a decimal integer");
    const int digit = c - '0';
    if (value < (k_min + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow || (!negative && value == k_min)) {
    return parseError(text, "out of the 64-bit range");
  }
  return negative ? value : -value;
}

}  // namespace kilnyard
