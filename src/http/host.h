// The Host header's syntax.
#pragma once

#include <string_view>

namespace kilnyard::http {

// Whether `host` is a syntactically valid Host header value: a DNS-style name
// or IPv4 address, or a bracketed IPv6 address, with an optional :port.
bool IsValidHost(std::string_view host);

}  // namespace kilnyard::http
