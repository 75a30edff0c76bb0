// Parsing of decimal integers typed by people (ids in URLs).
#pragma once

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace kilnyard {

// `text` as a signed 64-bit decimal integer: an optional "+" or "-", then one
// or more digits 0-9 and nothing else. Errors read
// `parsing "abc": not a decimal integer` or
// `parsing "99999999999999999999": out of the 64-bit range`.
Result<int64_t> ParseInt(std::string_view text);

}  // namespace kilnyard
