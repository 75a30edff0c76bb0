/*
 * Computes SHA-256 and HMAC-SHA256 through libcrypto and compares secrets without stopping at the
 * first differing byte. Digests travel as raw bytes in a std::string, so they may contain NULs;
 * HexEncode turns them into text. HmacSha256HexMatches goes the other way, decoding the given hex
 * and comparing it with the raw output of HmacSha256.
 */
#include "util/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>

#include "util/escape.h"

namespace kilnyard {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

}  // namespace

std::string Sha256(std::string_view data) {
  const auto digest = sha256(data);
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // OpenSSL reads a null key as "no key"; an empty one must still point
  // somewhere.
  static const unsigned char k_empty = 0;
  const void* key_bytes = key.empty() ? &k_empty : static_cast<const void*>(key.data());
  if (!HMAC(EVP_sha256(), key_bytes, static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length)) {
    // Empty means failure, which a 32-byte digest cannot be confused with; HmacSha256HexMatches
    // checks for it.
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

bool HmacSha256HexMatches(std::string_view key, std::string_view data, std::string_view hex) {
  const std::string want = HmacSha256(key, data);
  // The digest's length is public, so a wrong one may end the check early.
  if (want.empty() || hex.size() != want.size() * 2) return false;
  std::string given(want.size(), '\0');
  bool valid = true;
  for (size_t i = 0; i < given.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    // A bad digit only clears `valid`; the loop runs on, so its position does not show in the
    // time.
    valid = valid && high >= 0 && low >= 0;
    // The masks keep the -1 of a bad digit within four bits; "4a" becomes 0x4a.
    given[i] = static_cast<char>(((high & 0xf) << 4) | (low & 0xf));
  }
  // The comparison stands before `valid` so that && cannot skip it.
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0 && valid;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  const auto da = sha256(a);
  const auto db = sha256(b);
  // CRYPTO_memcmp needs equal lengths, which hashing supplies.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // A negative char would index outside k_hex.
    const auto b = static_cast<unsigned char>(c);
    out.push_back(k_hex[b >> 4]);
    out.push_back(k_hex[b & 0xf]);
  }
  return out;
}

}  // namespace kilnyard
