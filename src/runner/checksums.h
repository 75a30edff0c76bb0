// SHA256SUMS for a build's published artifacts, in the form sha256sum reads,
// so that an installing host can check what it downloaded.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kilnyard {

// The name of the checksum file in an artifact directory, and of the files
// the server adds beside it: its signature, the build's provenance and that
// one's signature. None of them is an artifact.
inline constexpr const char* k_checksums_name = "SHA256SUMS";
inline constexpr const char* k_checksums_signature_name = "SHA256SUMS.sig";
inline constexpr const char* k_provenance_name = "provenance.json";
inline constexpr const char* k_provenance_signature_name = "provenance.json.sig";

// One published artifact: its path relative to the artifact directory and
// its SHA-256 in lowercase hex.
struct ArtifactDigest {
  std::string path;
  std::string sha256;
};

// The regular files below `dir` (symbolic links and directories are not
// listed, nor the files the server adds), sorted bytewise by path, with
// their digests.
Result<std::vector<ArtifactDigest>> DigestArtifacts(const std::string& dir);

// Write `dir`/SHA256SUMS: one line per artifact (DigestArtifacts), "<sha256
// in hex>  <path relative to dir>"; names holding a
// newline or a backslash escaped as sha256sum does. No file is written when
// there is nothing to list.
Status WriteChecksums(const std::string& dir);

}  // namespace kilnyard
