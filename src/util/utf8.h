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

// How many bytes at the start of `s` one U+FFFD stands for when DecodeUtf8
// rejects them: the maximal subpart of the ill-formed sequence (a lead byte
// and the continuation bytes that could still have completed it), or 1.
// Replacing each such run keeps a truncated character to one U+FFFD and
// never swallows a good character after it.
size_t MalformedUtf8Length(std::string_view s);

}  // namespace kilnyard
