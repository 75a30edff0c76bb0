// Listen addresses: what is accepted writes back to a form that parses to
// the same host and port; errors say which address they are about.
#include <string>

#include "fuzz_input.h"
#include "http/listen_addr.h"

using namespace kilnyard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.Rest();

  const Result<http::ListenAddr> addr = http::ParseListenAddr(text);
  if (!addr) {
    FUZZ_CHECK(addr.error().starts_with("listen tcp "));
    return 0;
  }
  const std::string& host = addr->host;
  FUZZ_CHECK(host.find(']') == std::string::npos);
  // IPv6 (with any zone the resolver accepts) comes back in brackets.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string again_text = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(addr->port);
  const Result<http::ListenAddr> again = http::ParseListenAddr(again_text);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->host == host && again->port == addr->port);
  return 0;
}
