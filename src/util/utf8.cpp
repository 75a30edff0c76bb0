// The one UTF-8 decoder (see utf8.h).
#include "util/utf8.h"

#include <algorithm>

namespace kilnyard {

namespace {

// What a lead byte above 0x7F asks for: how many continuation bytes, the
// range the first of them must fall in, and the lead's bits of the value.
struct Lead {
  size_t need = 0;  // 0: not a lead byte
  uint32_t value = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead leadOf(unsigned char b0) {
  Lead l;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    l.need = 1;
    l.value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    l.need = 2;
    l.value = b0 & 0x0Fu;
    if (b0 == 0xE0) l.lo = 0xA0;  // overlong
    if (b0 == 0xED) l.hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    l.need = 3;
    l.value = b0 & 0x07u;
    if (b0 == 0xF0) l.lo = 0x90;  // overlong
    if (b0 == 0xF4) l.hi = 0x8F;  // above U+10FFFF
  }
  return l;
}

// How many bytes after the lead continue it as `l` allows, at most l.need.
size_t continued(const unsigned char* p, size_t size, const Lead& l) {
  size_t i = 1;
  while (i <= l.need && i < size) {
    const unsigned char min = i == 1 ? l.lo : 0x80;
    const unsigned char max = i == 1 ? l.hi : 0xBF;
    if (p[i] < min || p[i] > max) break;
    ++i;
  }
  return i - 1;
}

}  // namespace

size_t DecodeUtf8(std::string_view s, uint32_t& cp) {
  cp = 0xFFFD;
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  const Lead l = leadOf(p[0]);
  if (l.need == 0 || continued(p, s.size(), l) < l.need) return 0;
  uint32_t value = l.value;
  for (size_t i = 1; i <= l.need; ++i) value = (value << 6) | (p[i] & 0x3Fu);
  cp = value;
  return l.need + 1;
}

size_t MalformedUtf8Length(std::string_view s) {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const Lead l = leadOf(p[0]);
  if (l.need == 0) return 1;
  return 1 + std::min(continued(p, s.size(), l), l.need - 1);
}

}  // namespace kilnyard
