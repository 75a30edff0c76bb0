// Whether a reproduction made what the original build made: their
// artifacts compared through the checksum file each build published.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kilnyard {

// The paths listed in the checksum file of `original_dir` or of
// `reproduction_dir` whose digests differ, or that only one of them lists,
// sorted bytewise. A directory without the file lists nothing (a build that
// published no artifacts); a file that cannot be read is an error.
Result<std::vector<std::string>> ChecksumDifferences(const std::string& original_dir,
                                                     const std::string& reproduction_dir);

}  // namespace kilnyard
