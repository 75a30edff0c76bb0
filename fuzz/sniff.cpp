// Content sniffing: never empty, and decided by the first 512 bytes alone.
#include <string>

#include "fuzz_input.h"
#include "http/sniff.h"

using namespace kilnyard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view body = in.Rest();
  const std::string_view type = DetectContentType(body);
  FUZZ_CHECK(!type.empty());
  FUZZ_CHECK(DetectContentType(body.substr(0, 512)) == type);
  // A copy of its own, so that a read past the end shows under the sanitizer.
  const std::string copy(body.substr(0, 512));
  FUZZ_CHECK(DetectContentType(copy) == type);
  return 0;
}
