// Listen addresses (":8080", "host:port", "[v6]:port"): checked before
// anything listens, so a typo is reported as such and never wraps around.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kilnyard::http {

struct ListenAddr {
  // Without brackets; empty means every interface.
  std::string host;
  // 0 asks the kernel for any free port.
  uint16_t port = 0;
};

// Split and check `addr`: the port is decimal, 0 to 65535; the host is
// empty, an IPv4 address, a bracketed IPv6 address or a DNS name. Errors
// read "listen tcp ADDR: " and what is wrong with which part.
Result<ListenAddr> ParseListenAddr(std::string_view addr);

}  // namespace kilnyard::http
