/*
 * Checks the syntax of a Host header value by splitting off the port, after the bracket for IPv6
 * or at the first colon otherwise, and testing each part against its own character set, without
 * resolving names or parsing addresses.
 */
#include "http/host.h"

namespace kilnyard::http {

namespace {

bool isRegNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool isV6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

}  // namespace

bool IsValidHost(std::string_view host) {
  if (host.size() > 300) return false;
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // At least two characters must stand between the brackets: "[::]", with its closing bracket at
    // index 3, is the shortest accepted.
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!isV6Char(c)) return false;
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    for (char c : name) {
      if (!isRegNameChar(c)) return false;
    }
  }
  // An empty port passes, as in "example.com:"; a second colon, as in "a:1:2", fails the digit
  // check below.
  if (port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace kilnyard::http
