// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing
// above U+10FFFF), shared by every codec and the template engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kilnyard {

// Length (1..4) of the well-formed UTF-8 sequence at the start of `s`, with
// its code point in `cp`; 0 when `s` is empty or its first sequence is
// malformed or truncated (then `cp` is U+FFFD).
size_t DecodeUtf8(std::string_view s, uint32_t& cp);

}  // namespace kilnyard
