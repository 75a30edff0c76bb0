// Content-type detection from a body's first bytes (WHATWG MIME sniffing, unknown type).
#include "http/sniff.h"

#include <cstddef>
#include <cstdint>

namespace kilnyard {

namespace {

using namespace std::string_view_literals;

constexpr std::size_t k_sniffLength = 512;

constexpr std::string_view k_html = "text/html; charset=utf-8";
constexpr std::string_view k_text = "text/plain; charset=utf-8";

struct Signature {
  std::string_view pattern;
  std::string_view type;
  // Bytes where the mask is 0x00 are "any byte"; empty mask: every byte counts.
  std::string_view mask = {};
};

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Bit n set: byte n is binary data (0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F).
constexpr std::uint32_t k_binaryBytes = 0xF7FFC9FF;

bool isBinary(unsigned char c) { return c < 0x20 && ((k_binaryBytes >> c) & 1) != 0; }

bool isTagTerminating(unsigned char c) { return c == ' ' || c == '>'; }

std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

bool matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
    unsigned char m = sig.mask.empty() ? 0xFF : static_cast<unsigned char>(sig.mask[i]);
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

// `tag` is upper case; letters match either case, and a space or '>' must follow.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() <= tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (tag[i] >= 'A' && tag[i] <= 'Z') c &= 0xDF;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  return isTagTerminating(static_cast<unsigned char>(data[tag.size()]));
}

constexpr std::string_view k_htmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Patterns that apply at the very first byte, in the order they are tried.
constexpr Signature k_leading[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    // Images.
    {"\0\0\1\0"sv, "image/x-icon"},
    {"\0\0\2\0"sv, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF\0\0\0\0WEBPVP"sv, "image/webp", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    // Audio and video.
    {".snd", "audio/basic"},
    {"FORM\0\0\0\0AIFF"sv, "audio/aiff", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv},
    {"ID3", "audio/mpeg"},
    {"OggS\0"sv, "application/ogg"},
    {"MThd\0\0\0\x06"sv, "audio/midi"},
    {"RIFF\0\0\0\0AVI "sv, "video/avi", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv},
    {"RIFF\0\0\0\0WAVE"sv, "audio/wave", "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv},
};

// Tried after the MP4 and WebM checks.
constexpr Signature k_trailing[] = {
    // Fonts.
    {"\0\1\0\0"sv, "font/ttf"},
    {"OTTO", "font/otf"},
    {"ttcf", "font/collection"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\0asm"sv, "application/wasm"},
};

bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Compatible brands follow the major brand and its version.
  for (std::size_t i = 16; i + 3 <= boxSize; i += 4) {
    if (data.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element (ID 0x4282) says "webm".
bool isWebm(std::string_view data) {
  if (data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  for (std::size_t i = 4; i < data.size() && i < 38; ++i) {
    if (data.substr(i, 2) != "\x42\x82") continue;
    std::size_t at = i + 2;
    if (at >= data.size()) return false;
    // Skip the element size, a variable-length integer whose width is its leading zero bits + 1.
    unsigned char first = static_cast<unsigned char>(data[at]);
    std::size_t width = 1;
    for (unsigned char mask = 0x80; width < 8 && (first & mask) == 0; mask >>= 1) ++width;
    at += width;
    while (at < data.size() && data[at] == '\0') ++at;
    if (at < data.size() && data.substr(at, 4) == "webm") return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > k_sniffLength) data = data.substr(0, k_sniffLength);

  std::string_view trimmed = skipWhitespace(data);
  if (!trimmed.empty() && trimmed[0] == '<') {
    for (std::string_view tag : k_htmlTags) {
      if (matchesHtmlTag(trimmed, tag)) return k_html;
    }
    if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  }

  for (const Signature& sig : k_leading) {
    if (matches(data, sig)) return sig.type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  for (const Signature& sig : k_trailing) {
    if (matches(data, sig)) return sig.type;
  }

  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return k_text;
}

}  // namespace kilnyard
