/*
 * Checks HMAC-SHA-256, its comparison with a hex signature and a string equality check, using
 * published vectors and near misses made from them. The three k_ constants hold one vector that
 * both HMAC tests share, so key, data and digest must be changed together.
 */
#include "util/digest.h"

#include <gtest/gtest.h>

namespace kilnyard {
namespace {

// RFC 4231 4.3, test case 2.
constexpr const char* k_key = "Jefe";
constexpr const char* k_data = "what do ya want for nothing?";
constexpr const char* k_mac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";

TEST(Digest, HmacSha256KnownAnswer) {
  EXPECT_EQ(HexEncode(HmacSha256(k_key, k_data)), k_mac);
  // RFC 4231 4.8, test case 7: a key longer than the block is hashed first.
  EXPECT_EQ(HexEncode(HmacSha256(
                std::string(131, '\xaa'),
                "This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm.")),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

TEST(Digest, HexSignatureMatches) {
  std::string upper = k_mac;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and a plain char may be negative.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = k_mac;
  // k_mac ends in 3, so this changes one digit and leaves the length at 64.
  flipped.back() = '2';
  const struct {
    std::string hex;
    bool ok;
  } cases[] = {
      {k_mac, true},
      {upper, true},
      {flipped, false},
      {std::string(k_mac).substr(2), false},
      {std::string(k_mac) + "00", false},
      {"", false},
      // Same length, not hex.
      {"zz" + std::string(k_mac).substr(2), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HmacSha256HexMatches(k_key, k_data, c.hex), c.ok) << c.hex;
  }
  EXPECT_FALSE(HmacSha256HexMatches("jefe", k_data, k_mac));
  EXPECT_FALSE(HmacSha256HexMatches(k_key, std::string(k_data) + " ", k_mac));
}

TEST(Digest, SecretsEqual) {
  EXPECT_TRUE(SecretsEqual("s3cret", "s3cret"));
  EXPECT_TRUE(SecretsEqual("", ""));
  EXPECT_FALSE(SecretsEqual("s3cret", "s3cre"));
  EXPECT_FALSE(SecretsEqual("s3cret", "s3creT"));
  // The explicit length 3 keeps the bytes after the NUL. A comparison that stopped at the NUL
  // would see "a" on both sides and match.
  EXPECT_FALSE(SecretsEqual(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace kilnyard
