// The one JSON string writer. Writes strings byte-exact for our files:
// short escapes for \" \\ \n \r \t \b \f, other control characters as \u00XX,
// "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, and every byte
// that is not valid UTF-8 as \ufffd.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kilnyard {

// Append `s` to `out` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// Bytes between the quotes that AppendJsonString writes for `s`.
size_t JsonEscapedSize(std::string_view s);

// The length of the longest start (or end) of `s` whose escaped form takes
// at most `budget` bytes, cut where AppendJsonString would read a whole
// character, so that the part escapes as it does within `s`.
size_t JsonFittingPrefix(std::string_view s, size_t budget);
size_t JsonFittingSuffix(std::string_view s, size_t budget);

}  // namespace kilnyard
