/*
 * Checks DetectContentType, which names a media type from the leading bytes of some data. The
 * table pairs sample beginnings with the expected type, including near misses that must fall back
 * to plain text or binary. Two further tests cover the edges: how far into the data the function
 * looks, and what happens when a signature is cut short.
 */
#include "http/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace kilnyard {
namespace {

using namespace std::string_literals;

// The data is a std::string because many samples contain NUL bytes. Those need the s suffix on the
// literal, since a conversion from a plain literal would stop at the first NUL.
struct Case {
  std::string data;
  std::string_view want;
};

constexpr std::string_view k_html = "text/html; charset=utf-8";
constexpr std::string_view k_text = "text/plain; charset=utf-8";
constexpr std::string_view k_binary = "application/octet-stream";

TEST(DetectContentType, Table) {
  // Some literals are split after a hex escape because such an escape takes in all hex digits that
  // follow: "\x18ftyp" would swallow the f. In the mp4 samples the first four bytes give the
  // length of the whole sample, 0x18 or 24, so a changed sample needs a new length too.
  const Case cases[] = {
      {"", k_text},
      // HTML: leading whitespace skipped, any case, tag must end with space or '>'.
      {"<!DOCTYPE html>\n<html>", k_html},
      {"<!doctype HTML>", k_html},
      {" \t\r\n\f<html>", k_html},
      {"<HtMl lang=en>", k_html},
      {"<head>", k_html},
      {"<script>x()</script>", k_html},
      {"<iframe ", k_html},
      {"<h1>Title</h1>", k_html},
      {"<DIV>", k_html},
      {"<font>", k_html},
      {"<table>", k_html},
      {"<a href=x>", k_html},
      {"<style>", k_html},
      {"<title>", k_html},
      {"<b>", k_html},
      {"<body>", k_html},
      {"<br>", k_html},
      {"<p>", k_html},
      {"<!-- comment -->", k_html},
      {"<ab>", k_text},
      {"<a", k_text},
      {"<html", k_text},
      {"<h2>", k_text},
      {"\v<html>", k_binary},  // vertical tab is neither skipped nor text
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", k_text},
      {"%!PS-Adobe-3.0", "application/postscript"},
      // Byte order marks, before the HTML check would see anything.
      {"\xFE\xFFh\0i\0"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\0h\0i"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF<html>", "text/plain; charset=utf-8"},
      // Images.
      {"GIF87a...", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"\0\0\2\0\1\0"s, "image/x-icon"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      // Audio and video.
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"FORM\0\0\0\x20"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"OggS\0\2"s, "application/ogg"},
      {"OggS!", k_text},
      {"MThd\0\0\0\x06\0\1"s, "audio/midi"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0isommp41"s,
       "video/mp4"},
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0qt  "s,
       k_binary},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, k_binary},
      // Fonts.
      {"wOFF\0\1\0\0"s, "font/woff"},
      {"wOF2\0\1\0\0"s, "font/woff2"},
      {"\0\1\0\0\0\x0F"s, "font/ttf"},
      {"OTTO\0\x0F"s, "font/otf"},
      {"ttcf\0\1\0\0"s, "font/collection"},
      // Archives and WebAssembly.
      {"\x1F\x8B\x08\0\0\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      // Text or binary.
      {"#!/bin/sh\nset -e\necho hi\n", k_text},
      {"plain words, caf\xC3\xA9\x1B[0m\n", k_text},  // ESC and UTF-8 are text
      {"abc\0def"s, k_binary},
      {"abc\x0B", k_binary},
      {"abc\x1F", k_binary},
      {"\x7F"
       "ELF\2\1\1\0\0\0\0\0\0\0\0\0"s,
       k_binary},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the unprintable bytes, so a failing sample can be recognised in the
    // output.
    EXPECT_EQ(DetectContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(DetectContentType, OnlyFirst512BytesCount) {
  std::string data(600, 'x');
  // Index 599 lies past the 512 byte window, so this NUL goes unseen and the data still counts as
  // text. Index 511, set next, is the last byte inside the window and turns the answer to binary.
  data[599] = '\0';
  EXPECT_EQ(DetectContentType(data), k_text);
  data[511] = '\0';
  EXPECT_EQ(DetectContentType(data), k_binary);

  // Whitespace running past the window hides a tag that would follow it.
  EXPECT_EQ(DetectContentType(std::string(512, ' ') + "<html>"), k_text);
}

TEST(DetectContentType, TruncatedSignaturesDoNotCrash) {
  // These samples announce more than they hold. The one with 0x0C claims 12 bytes but has 8, and
  // the one starting with FF FF FF FC claims over four billion, so a length taken at its word
  // would lead far past the end.
  const std::string samples[] = {
      "\x1A\x45\xDF\xA3\x42\x82"s,
      "\x1A\x45\xDF\xA3\x42\x82\x01"s,
      "\x1A\x45\xDF\xA3\x42\x82\0\0"s,
      "\0\0\0\x0C"
      "ftyp"s,
      "\xFF\xFF\xFF\xFC"
      "ftypisom"s,
      "RIFF\0\0\0\0WEB"s,
  };
  for (const std::string& s : samples) {
    // Goes from the empty string up to the full sample. Only a non-empty answer is asked for, as
    // the right type depends on where the cut falls; the point is that no read leaves the data.
    for (std::size_t n = 0; n <= s.size(); ++n) {
      EXPECT_FALSE(DetectContentType(s.substr(0, n)).empty());
    }
  }
}

}  // namespace
}  // namespace kilnyard
