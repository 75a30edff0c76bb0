/*
 * Feeds Authorization header values to ParseAuthorization and compares the scheme, name and secret
 * it returns with a table. A row without a scheme is a header that must be refused.
 */
#include "http/authorization.h"

#include <gtest/gtest.h>

namespace kilnyard::http {
namespace {

TEST(Authorization, ParsesBasicAndBearerAndRefusesTheRest) {
  using Scheme = Authorization::Scheme;
  struct Case {
    std::string header;
    std::optional<Scheme> scheme;
    std::string name, secret;
  };
  // YTpiOmM= decodes to a:b:c, which splits into a and b:c; OnB3 decodes to :pw, so an empty name
  // is accepted. Scheme names match in any case, and extra spaces around the value are dropped.
  const Case cases[] = {
      {"Basic YWxpY2U6cHc=", Scheme::Basic, "alice", "pw"},
      // The password may hold colons; only the first one ends the name.
      {"basic  YTpiOmM=  ", Scheme::Basic, "a", "b:c"},
      {"Basic OnB3", Scheme::Basic, "", "pw"},
      {"Bearer abc.DEF-123", Scheme::Bearer, "", "abc.DEF-123"},
      {"BEARER t", Scheme::Bearer, "", "t"},
      {"Basic YWxpY2U=", {}, "", ""},      // no colon
      {"Basic YWxpY2U6cHc", {}, "", ""},   // not padded
      {"Basic YW=xpY2U6", {}, "", ""},     // padding inside
      {"Basic *WxpY2U6cHc=", {}, "", ""},  // not base64
      {"Bearer", {}, "", ""},
      {"Bearer ", {}, "", ""},
      {"Digest username=alice", {}, "", ""},
      {"", {}, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<Authorization> got = ParseAuthorization(c.header);
    // Fatal on a mismatch, since the lines below read both optionals once the refused rows are
    // skipped.
    ASSERT_EQ(got.has_value(), c.scheme.has_value()) << c.header;
    if (!got) continue;
    EXPECT_EQ(got->scheme, *c.scheme) << c.header;
    EXPECT_EQ(got->credentials.name, c.name) << c.header;
    // A bearer token is returned in the password field, with the name left empty.
    EXPECT_EQ(got->credentials.password, c.secret) << c.header;
  }
}

}  // namespace
}  // namespace kilnyard::http
