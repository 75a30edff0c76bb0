// Content types by file extension: a built-in table for the common types, filled in from the
// system's /etc/mime.types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kilnyard {

// Lower-case extension with its leading dot -> content type.
using MimeTable = std::unordered_map<std::string, std::string>;

// The built-in entries, then those of `mime_types_text` (in the /etc/mime.types format) for
// extensions the built-in table lacks; text/* types from it get "; charset=utf-8".
MimeTable MakeMimeTable(std::string_view mime_types_text);

// Content type for `ext` (with its leading dot, any case), or nullopt when unknown or empty.
// The system file is read once, on first use.
std::optional<std::string> TypeByExtension(std::string_view ext);

}  // namespace kilnyard
