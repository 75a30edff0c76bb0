// HTTP-date: the IMF-fixdate that replies carry, and the three forms that
// requests may carry (conditional headers).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kilnyard::http {

// IMF-fixdate of `t` (seconds since the epoch): "Sun, 06 Nov 1994 08:49:37 GMT".
// Times before 1970 or after 9999 are clamped to those years.
std::string FormatHttpDate(std::time_t t);

// Seconds since the epoch of `text` in IMF-fixdate, RFC 850 or asctime form
// (RFC 9110 5.6.7); nullopt when it is none of them.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

}  // namespace kilnyard::http
