// The db.json decoder: whatever it accepts encodes to a form that decodes to
// the same records (the same encoding again); decoding a piece at a time
// agrees with decoding the whole text; the streaming encoder writes what the
// one-shot encoder writes.
#include <algorithm>
#include <string>

#include "fuzz_input.h"
#include "store/build.h"
#include "store/db_codec.h"

using namespace kilnyard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t read_size = 1 + in.Byte() % 64;
  const std::string_view text = in.Rest();

  const Result<BuildList> whole = DecodeBuilds(text);

  // The same text handed over in small reads.
  size_t at = 0;
  const Result<BuildList> pieces = DecodeBuildsFrom([&](char* buf, size_t capacity) {
    const size_t n = std::min({capacity, read_size, text.size() - at});
    std::copy_n(text.data() + at, n, buf);
    at += n;
    return Result<size_t>(n);
  });
  FUZZ_CHECK(whole.ok() == pieces.ok());
  if (!whole) {
    FUZZ_CHECK(!whole.error().empty());
    return 0;
  }

  const std::string encoded = EncodeBuilds(*whole);
  FUZZ_CHECK(EncodeBuilds(*pieces) == encoded);
  const Result<BuildList> again = DecodeBuilds(encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->size() == whole->size());
  FUZZ_CHECK(EncodeBuilds(*again) == encoded);

  std::string streamed;
  std::string buffer;
  const Status written = EncodeBuildsTo(*whole, buffer, read_size * 16, [&](std::string_view s) {
    streamed.append(s);
    return Ok();
  });
  FUZZ_CHECK(written.ok());
  FUZZ_CHECK(streamed == encoded);

  // The API forms are made of the same records.
  std::string api;
  EncodeBuildsInto(api, *whole, BuildForm::ApiFull);
  EncodeBuildsInto(api, *whole, BuildForm::ApiSummary);
  return 0;
}
