// Request-target parsing: the values of a query string, and the form of a
// Location that cannot lead to another host. Percent-decoding itself lives
// with the encoder, in util/escape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kilnyard::http {

// First value of `key` in the raw query string `query`; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// `location` as it may go out in a Location header: backslashes, blanks,
// control bytes and bytes past ASCII written as %XX (browsers read "\\" as
// "/" and drop tabs and newlines before they parse), and a leading "//",
// which names another host, written as "/%2F".
std::string SafeLocation(std::string_view location);

}  // namespace kilnyard::http
