// SHA256SUMS for a build's published artifacts, in the form sha256sum reads,
// so that an installing host can check what it downloaded.
#pragma once

#include <string>

#include "util/result.h"

namespace kilnyard {

// The name of the checksum file in an artifact directory.
inline constexpr const char* k_checksums_name = "SHA256SUMS";

// Write `dir`/SHA256SUMS: one line per regular file below `dir` (symbolic
// links and directories are not listed, nor the file itself), "<sha256 in
// hex>  <path relative to dir>", sorted bytewise by path; names holding a
// newline or a backslash escaped as sha256sum does. No file is written when
// there is nothing to list.
Status WriteChecksums(const std::string& dir);

}  // namespace kilnyard
