// HTML escaping, percent-encoding and log-value escaping.
#include "util/escape.h"

#include <algorithm>

#include "util/plain_run.h"

namespace kilnyard {

namespace {

// Bytes from 0x80 up are not unreserved, so each byte of a UTF-8 sequence is encoded separately:
// U+00E9 becomes %C3%A9.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  out += '%';
  out += k_hex[c >> 4];
  out += k_hex[c & 0xF];
}

}  // namespace

namespace {

// What replaces byte `c` in HTML, or null when it stays.
const char* htmlReplacement(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '\0':
      // Browsers read NUL in text as U+FFFD; so does the escaped page.
      return "\xef\xbf\xbd";
    default:
      return nullptr;
  }
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  // Clean runs are copied whole; most text has few special bytes, so room
  // for the text itself is usually all the output needs. Growth stays
  // geometric: small strings appended one by one must not reallocate each.
  if (s.size() > out.capacity() - out.size()) {
    // With capacity 100, size 90 and 20 bytes to add, this reserves max(110, 200) = 200.
    out.reserve(std::max(out.size() + s.size(), 2 * out.capacity()));
  }
  for (;;) {
    // The bytes htmlReplacement replaces.
    const size_t plain = PlainRun<RunStops::Listed, '&', '<', '>', '"', '\'', '\0'>(p, end);
    out.append(p, plain);
    p += plain;
    if (p == end) return;
    // The stop list above and the cases of htmlReplacement must name the same bytes: a listed byte
    // without a case would append a null pointer here.
    out += htmlReplacement(*p);
    ++p;
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHtmlEscaped(out, s);
  return out;
}

namespace {

bool isPlain(unsigned char c, PercentPlain plain) {
  switch (plain) {
    case PercentPlain::PathSegments:
      return isUnreserved(c) || c == '/';
    case PercentPlain::VisibleAscii:
      // '%' counts as visible, so escapes already present in a URL are not encoded a second time.
      return c > 0x20 && c < 0x7f && c != '\\';
  }
  // Reached only for a value outside the enum; every byte is then encoded.
  return false;
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view s, PercentPlain plain) {
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isPlain(c, plain)) continue;
    // Flushes the plain bytes before `c`. For "a b/c" with PathSegments this copies "a", then %20
    // follows and `run` becomes 2; the append after the loop copies "b/c".
    out.append(s.data() + run, i - run);
    appendPercent(out, c);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendPathEscaped(std::string& out, std::string_view s) {
  AppendPercentEncoded(out, s, PercentPlain::PathSegments);
}

std::string PathEscapeSegments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendPathEscaped(out, s);
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    // A literal '+' is not unreserved and becomes %2B, which keeps it distinct from a blank: "a+b
    // c" gives "a%2Bb+c".
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

std::string LogEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) {
      appendPercent(out, b);
    } else if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // U+0085 arrives as c2 85 and leaves as %C2%85. The lead byte has to be checked, because
      // 0x80 to 0x9f also occur as continuation bytes of ordinary characters, such as the 82 in e2
      // 82 ac (U+20AC).
      appendPercent(out, b);
      appendPercent(out, static_cast<unsigned char>(s[++i]));
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // Replacing first means the branches below see only encodable values, and the last one needs no
  // upper bound.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC: the top four bits give E2, the middle six 82 and the low six AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside `s`: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
    // passes.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Together with the loop's own step this passes the whole escape, so decoded output is not
    // decoded again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      // Digits are checked before this branch is taken. Otherwise only the '%' is copied and the
      // bytes after it are examined in their own right: "100%+" gives "100%" and a blank.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace kilnyard
