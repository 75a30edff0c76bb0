// The one JSON string writer. Writes strings byte-exact for our files:
// short escapes for \" \\ \n \r \t \b \f, other control characters as \u00XX,
// "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, and every byte
// that is not valid UTF-8 as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace kilnyard {

// Append `s` to `out` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace kilnyard
