/*
 * Turns raw bytes into JSON string text and measures that text without writing it. Writing and
 * sizing skip stretches that need no change with PlainRun, then sort the byte they stop at through
 * one class table. The fitting functions walk character by character and cut only between
 * characters. The escape rules live in the table, the PlainRun arguments, the size count and the
 * writer, so a change to one must reach the others, or sizes and cut points stop matching the
 * output.
 */
#include "util/json.h"

#include <array>
#include <cstdint>

#include "util/plain_run.h"
#include "util/utf8.h"

namespace kilnyard {
namespace {

// What a byte needs: copied as is, escaped, or the start of a multi-byte form.
enum : uint8_t { k_plain = 0, k_escape = 1, k_multi = 2 };

constexpr std::array<uint8_t, 256> makeClasses() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = k_escape;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = k_escape;
  // Bytes that cannot start a sequence, such as a lone 0x80, land here too; DecodeUtf8 returning 0
  // is what marks them invalid.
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

// The character at `p` (`len` bytes, as AppendJsonString reads it) and how
// many bytes its escaped form takes.
size_t escapedChar(const unsigned char* p, const unsigned char* end, size_t& len) {
  // Stays 1 for plain, escaped and invalid bytes; only a decoded sequence changes it.
  len = 1;
  switch (k_classes[*p]) {
    case k_plain:
      return 1;
    case k_escape:
      switch (*p) {
        case '"':
        case '\\':
        case '\n':
        case '\r':
        case '\t':
        case '\b':
        case '\f':
          return 2;
        default:
          return 6;
      }
    default: {
      uint32_t cp = 0;
      const size_t n =
          DecodeUtf8({reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)}, cp);
      if (n == 0) return 6;  // \ufffd
      len = n;
      // A valid sequence is copied unchanged, so it costs its own length; the two line separators
      // go from 3 bytes to 6.
      return cp == 0x2028 || cp == 0x2029 ? 6 : n;
    }
  }
}

}  // namespace

size_t JsonEscapedSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  size_t size = 0;
  for (;;) {
    const size_t run = PlainRun<RunStops::ControlsAndHigh, '"', '\\', '<', '>', '&'>(
        reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end));
    size += run;
    p += run;
    if (p == end) return size;
    size_t len = 1;
    size += escapedChar(p, end, len);
    p += len;
  }
}

// Stops at the first character that does not fit, even if a later one would. For a<b the sizes are
// 1, 6 and 1: with a budget of 6 the second sum is 7, so the result is 1.
size_t JsonFittingPrefix(std::string_view s, size_t budget) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  const auto* p = begin;
  size_t size = 0;
  while (p < end) {
    size_t len = 1;
    const size_t n = escapedChar(p, end, len);
    if (size + n > budget) break;
    size += n;
    p += len;
  }
  return static_cast<size_t>(p - begin);
}

size_t JsonFittingSuffix(std::string_view s, size_t budget) {
  const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = begin + s.size();
  // Starts from the full size and subtracts: a<b is 8, and with a budget of 6 dropping "a" leaves
  // 7 and dropping "<" leaves 1, so the result is 1.
  size_t left = JsonEscapedSize(s);
  const auto* p = begin;
  // Characters are only known reading forwards: drop them from the front
  // until the rest fits.
  while (p < end && left > budget) {
    size_t len = 1;
    left -= escapedChar(p, end, len);
    p += len;
  }
  return static_cast<size_t>(end - p);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of bytes not yet copied
  for (;;) {
    p += PlainRun<RunStops::ControlsAndHigh, '"', '\\', '<', '>', '&'>(
        reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end));
    if (p == end) break;
    if (k_classes[*p] == k_multi) {
      uint32_t cp = 0;
      const size_t len =
          DecodeUtf8({reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)}, cp);
      if (len > 0) {
        // U+2028 and U+2029 end lines in JavaScript.
        if (cp == 0x2028 || cp == 0x2029) {
          out.append(reinterpret_cast<const char*>(run), size_t(p - run));
          appendU(out, cp);
          p += len;
          run = p;
          continue;
        }
        // `run` stays put, so valid multi-byte characters are copied together with the plain bytes
        // around them.
        p += len;
        continue;
      }
      // Each byte of an invalid or truncated sequence is replaced on its
      // own, as readers of the file that decode byte by byte expect.
      out.append(reinterpret_cast<const char*>(run), size_t(p - run));
      out.append("\\ufffd");
      ++p;
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), size_t(p - run));
    appendEscape(out, *p);
    ++p;
    run = p;
  }
  // Bytes since the last escape are still uncopied here; without this append the tail would be
  // lost.
  out.append(reinterpret_cast<const char*>(run), size_t(p - run));
  out.push_back('"');
}

}  // namespace kilnyard
