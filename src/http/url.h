// Request-target parsing: path, escaped path, query string and its values.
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

}  // namespace kilnyard::http
