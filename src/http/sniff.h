// Content-type detection from a body's first bytes, for replies whose type is not declared.
#pragma once

#include <string_view>

namespace kilnyard {

// Content type of `data` guessed from its first 512 bytes, following the MIME
// sniffing rules for a resource of unknown type. Never empty: falls back to
// "text/plain; charset=utf-8" for text and "application/octet-stream" otherwise.
std::string_view DetectContentType(std::string_view data);

}  // namespace kilnyard
