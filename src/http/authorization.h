// The Authorization header's two schemes that readers use: Basic (RFC 7617)
// and Bearer (RFC 6750). Parsing only; checking is the caller's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kilnyard::http {

struct BasicCredentials {
  std::string name;
  std::string password;
};

struct Authorization {
  enum class Scheme { Basic, Bearer } scheme;
  // Basic: the user's name and password. Bearer: the token in `password`.
  BasicCredentials credentials;
};

// The credentials of the header value `value`; nullopt for another scheme,
// bad base64, no colon after the name, or an empty token.
std::optional<Authorization> ParseAuthorization(std::string_view value);

// `text` decoded from standard base64 with padding; nullopt when it is not.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kilnyard::http
