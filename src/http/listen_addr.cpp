// Parsing and checking of listen addresses.
#include "http/listen_addr.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "util/json.h"

namespace kilnyard::http {
namespace {

// `text` quoted as a JSON string, so that no byte of it breaks a log line.
std::string jsonQuoted(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 1123 host names, with '_' as well (seen in real networks): labels of
// 1 to 63 letters, digits, '-' or '_', not starting or ending with '-'.
bool isDnsName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!(isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
        return false;
    }
    start = dot + 1;
  }
  return true;
}

bool isValidHost(std::string_view host, bool bracketed) {
  boost::system::error_code ec;
  if (bracketed) {
    boost::asio::ip::make_address_v6(std::string(host), ec);
    return !ec;
  }
  if (host.empty()) return true;
  // All digits and dots: meant as an IPv4 address, so it must be one.
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
  }
  return isDnsName(host);
}

}  // namespace

Result<ListenAddr> ParseListenAddr(std::string_view addr) {
  // The address as it is, unless a control byte in it would break the line.
  const bool plain = std::none_of(addr.begin(), addr.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  const std::string shown = plain ? std::string(addr) : jsonQuoted(addr);
  const std::string prefix = "listen tcp " + shown + ": ";
  std::string_view host, port;
  const bool bracketed = !addr.empty() && addr.front() == '[';
  if (bracketed) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos)
      return Error{prefix + "address " + shown + ": missing ']' in address"};
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return Error{prefix + "address " + shown + ": missing port in address"};
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos)
      return Error{prefix + "address " + shown + ": missing port in address"};
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return Error{prefix + "address " + shown + ": too many colons in address"};
  }

  uint32_t number = 0;
  bool port_ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    if (!isDigit(c)) port_ok = false;
    if (port_ok) number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!port_ok || number > 65535) {
    return Error{prefix + "invalid port " + jsonQuoted(port) +
                 " in Addr (a number from 0 to 65535; 0 picks any free port)"};
  }
  if (!isValidHost(host, bracketed)) {
    return Error{prefix + "invalid host " + jsonQuoted(host) +
                 " in Addr (an IPv4 address, a bracketed IPv6 address, a host name, or "
                 "nothing for every interface)"};
  }
  return ListenAddr{std::string(host), static_cast<uint16_t>(number)};
}

}  // namespace kilnyard::http
