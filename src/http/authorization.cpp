/*
 * Turns an Authorization header value into a scheme and its credentials. ParseAuthorization splits
 * the value at its first space and matches the scheme name; a Basic value then goes through
 * Base64Decode and is cut at a colon, while a Bearer token is passed on undecoded. Malformed input
 * ends in nullopt, and no state is kept between calls.
 */
#include "http/authorization.h"

#include <cstdint>

#include "util/text.h"

namespace kilnyard::http {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  // Padding is required, so a length that is no multiple of four is refused. Empty text passes and
  // decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = base64Value(c);
      // '=' only at the end of the last group: "xx==" or "xxx=".
      if (c == '=' && last && k >= 2 && (k == 3 || text[i + 3] == '=')) {
        ++pad;
        v = 0;
      } else if (v < 0 || pad > 0) {
        return std::nullopt;
      }
      // Four 6-bit values make 24 bits, the first character highest. "TWE=" gives 19, 22, 4 and a
      // padding 0, so group is 0x4D6100 and, with one pad, the bytes 4D 61 come out.
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    out.push_back(static_cast<char>(group >> 16));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

std::optional<Authorization> ParseAuthorization(std::string_view value) {
  value = trimBlanks(value);
  const size_t space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = value.substr(0, space);
  const std::string_view rest = trimBlanks(value.substr(space + 1));
  if (rest.empty()) return std::nullopt;
  // RFC 9110 11.1: the scheme's name is case-insensitive.
  if (EqualFold(scheme, "Basic")) {
    auto decoded = Base64Decode(rest);
    if (!decoded) return std::nullopt;
    // The first colon ends the name, so a password may hold more of them: "ann:a:b" gives "ann"
    // and "a:b".
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return Authorization{Authorization::Scheme::Basic,
                         {decoded->substr(0, colon), decoded->substr(colon + 1)}};
  }
  if (EqualFold(scheme, "Bearer")) {
    return Authorization{Authorization::Scheme::Bearer, {"", std::string(rest)}};
  }
  return std::nullopt;
}

}  // namespace kilnyard::http
