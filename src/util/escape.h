// The one HTML escaper, the one percent-encoder and decoder and the one
// log-value escaper of the project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kilnyard {

// `s` with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39; and NUL by
// U+FFFD: safe in element text and in quoted attribute values.
std::string HtmlEscape(std::string_view s);
// Append HtmlEscape(`s`) to `out`.
void AppendHtmlEscaped(std::string& out, std::string_view s);

// The bytes that a percent-encoder leaves as they are.
enum class PercentPlain {
  // A-Za-z0-9 - . _ ~ and "/".
  PathSegments,
  // Every visible ASCII byte ("!" to "~") but "\\", which browsers read as
  // "/": for a URL that needs only to be made safe to send, not rewritten.
  VisibleAscii,
};
// Append `s` to `out` with every byte outside `plain` written as %XX
// (uppercase hex).
void AppendPercentEncoded(std::string& out, std::string_view s, PercentPlain plain);

// `s` with every byte outside A-Za-z0-9 - . _ ~ and "/" written as %XX
// (uppercase hex). Slashes stay, so each path segment is escaped on its own;
// the result is safe in a URL path and in a double-quoted shell word.
std::string PathEscapeSegments(std::string_view s);
// Append PathEscapeSegments(`s`) to `out`.
void AppendPathEscaped(std::string& out, std::string_view s);

// Query-string form of `s`: blanks as "+", every byte outside A-Za-z0-9
// - . _ ~ as %XX.
std::string QueryEscape(std::string_view s);
// Append QueryEscape(`s`) to `out`.
void AppendQueryEscaped(std::string& out, std::string_view s);

// `s` with every %XX decoded (and '+' kept as is); nullopt when a '%' is not
// followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view s);

// The value of one hexadecimal digit of either case, or -1. Inline: the
// database decoder calls it for every digit of a \u escape.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string form: '+' is a blank, %XX decoded; invalid escapes are kept
// literally.
std::string QueryUnescape(std::string_view s);

// `s` with control bytes written as %XX: C0 controls, DEL, and the C1
// controls U+0080 to U+009F in their UTF-8 form, which some terminals obey as
// well. A value from a request that goes into a log line passes through here,
// so that it can neither start a forged line nor steer the operator's terminal.
std::string LogEscape(std::string_view s);

// Append `code_point` in UTF-8; surrogates and values past U+10FFFF become
// U+FFFD.
void AppendUtf8(std::string& out, uint32_t code_point);

}  // namespace kilnyard
