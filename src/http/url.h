// Request-target parsing: the values of a query string. Percent-decoding
// itself lives with the encoder, in util/escape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kilnyard::http {

// First value of `key` in the raw query string `query`; nullopt when absent.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace kilnyard::http
