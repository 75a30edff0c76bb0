// The configuration reader: a file it accepts writes out to a form that
// reads back to the same configuration; errors are values with a position
// for syntax; unknown keys get a suggestion or none, without fault.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "store/config.h"

using namespace kilnyard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view text = in.Rest();

  Config config = DefaultConfig();
  std::vector<std::string> unknown;
  const Status status = DecodeConfig(text, config, &unknown);
  for (const std::string& key : unknown) {
    if (auto near = NearestConfigKey(key)) FUZZ_CHECK(!near->empty());
  }
  if (!status) {
    FUZZ_CHECK(!status.error().empty());
    return 0;
  }

  const std::string encoded = EncodeConfig(config);
  Config again = DefaultConfig();
  std::vector<std::string> unknown_again;
  const Status reread = DecodeConfig(encoded, again, &unknown_again);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(unknown_again.empty());
  FUZZ_CHECK(EncodeConfig(again) == encoded);
  return 0;
}
