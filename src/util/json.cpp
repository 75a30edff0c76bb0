#include "util/json.h"

#include <array>
#include <cstdint>

namespace kilnyard {
namespace {

// What a byte needs: copied as is, escaped, or the start of a multi-byte form.
enum : uint8_t { k_plain = 0, k_escape = 1, k_multi = 2 };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = k_escape;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = k_escape;
  for (int b = 0x80; b < 0x100; ++b) c[b] = k_multi;
  return c;
}

constexpr std::array<uint8_t, 256> k_classes = makeClasses();
constexpr char k_hex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned code) {
  const char buf[6] = {'\\',
                       'u',
                       k_hex[(code >> 12) & 0xf],
                       k_hex[(code >> 8) & 0xf],
                       k_hex[(code >> 4) & 0xf],
                       k_hex[code & 0xf]};
  out.append(buf, 6);
}

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    default:
      appendU(out, b);
      break;
  }
}

// Length of the well-formed UTF-8 sequence at `p` (2..4), or, when it is
// malformed, minus the length of its maximal invalid subpart (at least 1), so
// that one replacement character stands for it.
int sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return -1;
  }
  const long avail = end - p - 1;
  for (int i = 1; i <= need; ++i) {
    if (i > avail) return -i;
    const unsigned char b = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -i;
  }
  return need + 1;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of bytes not yet copied
  while (p < end) {
    const uint8_t cls = k_classes[*p];
    if (cls == k_plain) {
      ++p;
      continue;
    }
    if (cls == k_multi) {
      const int len = sequenceLength(p, end);
      if (len > 0) {
        // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
        if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] & 0xFE) == 0xA8) {
          out.append(reinterpret_cast<const char*>(run), size_t(p - run));
          appendU(out, 0x2028u | (p[2] & 1u));
          p += 3;
          run = p;
          continue;
        }
        p += len;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), size_t(p - run));
      out.append("\\ufffd");
      p += -len;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    appendEscape(out, *p);
    ++p;
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), size_t(p - run));
  out.push_back('"');
}

}  // namespace kilnyard
