#include "util/json.h"

#include <array>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// Offset of the first byte in [p, end) that is not k_plain, or end - p.
size_t plainPrefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#ifdef __SSE2__
  // Sixteen bytes at a time: as signed bytes, controls and every byte of a
  // multi-byte form are below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - q >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    __m128i m = _mm_cmplt_epi8(x, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, amp));
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return size_t(q - p) + size_t(__builtin_ctz(unsigned(mask)));
    q += 16;
  }
#endif
  while (q < end && k_classes[*q] == k_plain) ++q;
  return size_t(q - p);
}

// Length of the well-formed UTF-8 sequence at `p` (2..4), or -1 when it is
// malformed: each byte of an invalid or truncated sequence is replaced on its
// own, as readers of the file that decode byte by byte expect.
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
    if (i > avail) return -1;
    const unsigned char b = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return -1;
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
  for (;;) {
    p += plainPrefix(p, end);
    if (p == end) break;
    if (k_classes[*p] == k_multi) {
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
