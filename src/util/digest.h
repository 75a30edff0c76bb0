// Keyed digests and secret comparison for callers that authenticate
// requests, on OpenSSL's libcrypto.
#pragma once

#include <string>
#include <string_view>

namespace kilnyard {

// The SHA-256 digest of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);

// The HMAC-SHA256 of `data` under `key`: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Whether `hex` (either case) is the HMAC-SHA256 of `data` under `key`,
// compared in time that does not depend on where they differ.
bool HmacSha256HexMatches(std::string_view key, std::string_view data, std::string_view hex);

// Whether `a` and `b` hold the same bytes. Their SHA-256 digests are compared
// in constant time, so that neither where they differ nor the secret's
// length shows in the time taken.
bool SecretsEqual(std::string_view a, std::string_view b);

// `bytes` as lowercase hex digits.
std::string HexEncode(std::string_view bytes);

}  // namespace kilnyard
