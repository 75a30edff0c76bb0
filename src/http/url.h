// Request-target parsing: path, escaped path, query string and its values;
// and the form of a Location that cannot lead to another host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kilnyard::http {

// `s` with every %XX decoded (and '+' kept as is); nullopt when a '%' is not
// followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// Query-string form: '+' is a blank, %XX decoded; invalid escapes are kept
// literally.
std::string QueryUnescape(std::string_view s);

// First value of `key` in the raw query string `query`; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

// `location` as it may go out in a Location header: backslashes, blanks,
// control bytes and bytes past ASCII written as %XX (browsers read "\\" as
// "/" and drop tabs and newlines before they parse), and a leading "//",
// which names another host, written as "/%2F".
std::string SafeLocation(std::string_view location);

}  // namespace kilnyard::http
