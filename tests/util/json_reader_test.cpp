/*
 * Feeds JSON text to ReadJson and compares the callbacks it makes with an expected log. Recorder
 * turns each event into a token, and each good text is read once whole and once through a callback
 * that hands over one byte per call, so the events must not depend on where the input is cut. The
 * other tests keep syntax errors, which name a byte position, apart from failures of the read
 * callback.
 */
#include "util/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kilnyard {
namespace {

// Every event as a short token, so that a whole reading compares as one
// string.
class Recorder final : public JsonEvents {
 public:
  std::string log;
  bool Null() override { return add("null"); }
  bool Boolean(bool v) override { return add(v ? "true" : "false"); }
  bool Integer(int64_t v) override { return add("i", std::to_string(v)); }
  bool Unsigned(uint64_t v) override { return add("u", std::to_string(v)); }
  bool Float(std::string_view text) override { return add("f", text); }
  bool String(std::string& v) override { return add("s:", v); }
  bool StartObject() override { return add("{"); }
  bool EndObject() override { return add("}"); }
  bool StartArray() override { return add("["); }
  bool EndArray() override { return add("]"); }
  bool Key(std::string& k) override { return add("k:", k); }

 private:
  // Tokens are parted by one space, while the value follows its kind directly: the key a logs as
  // "k:a" and the integer -2 as "i-2".
  bool add(std::string_view kind, std::string_view value = {}) {
    if (!log.empty()) log += ' ';
    log += kind;
    log += value;
    return true;
  }
};

// The events of `text` read one byte at a time, so that every token and
// escape is cut by the input's edges.
Result<std::string> eventsByteByByte(const std::string& text) {
  size_t at = 0;
  const ReadSome read = [&](char* buf, size_t capacity) -> Result<size_t> {
    // Zero bytes without an error mark the end of the text.
    if (at == text.size() || capacity == 0) return size_t{0};
    buf[0] = text[at++];
    return size_t{1};
  };
  JsonInput in(read, 16);
  Recorder r;
  // A failed reading drops the partial log and passes on only the message.
  if (Status st = ReadJson(in, r); !st) return Error{st.error()};
  return r.log;
}

TEST(JsonReaderTest, EventsInTextOrderWholeOrInPieces) {
  // The two long numbers test the edges of the integer events. 18446744073709551615 is 2^64 - 1
  // and still fits Unsigned; -9223372036854775809 is one below the int64_t minimum, so it arrives
  // at Float as its text and loses no digit.
  struct Case {
    std::string text;
    std::string events;
  } cases[] = {
      {R"( {"a": [1, -2, 1.5e3, true, null], "b": {}} )",
       "{ k:a [ u1 i-2 f1.5e3 true null ] k:b { } }"},
      {R"(["\u00e9\ud83d\ude00\n\"", "caf\u00e9 é"])", "[ s:é😀\n\" s:café é ]"},
      {"18446744073709551615", "u18446744073709551615"},
      {"-9223372036854775809", "f-9223372036854775809"},
  };
  for (const Case& c : cases) {
    JsonInput whole(c.text);
    Recorder r;
    ASSERT_TRUE(ReadJson(whole, r)) << c.text;
    EXPECT_EQ(r.log, c.events) << c.text;
    auto pieces = eventsByteByByte(c.text);
    ASSERT_TRUE(pieces.ok()) << c.text;
    EXPECT_EQ(*pieces, c.events) << c.text;
  }
}

TEST(JsonReaderTest, RejectsWhatIsNotStrictJson) {
  // Besides broken structure and numbers, the strings hold a raw tab, an unknown escape, lone
  // surrogates written as escapes, and bytes that are not valid UTF-8.
  const char* bad[] = {
      "",         "[1,]",    "{\"a\" 1}",   "01",          "1.",           "[1] 2",
      "\"\t\"",   "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xff\"", "\"abc",   "tru",         "{1: 2}",
  };
  for (const char* text : bad) {
    JsonInput in{std::string_view(text)};
    Recorder r;
    const Status st = ReadJson(in, r);
    ASSERT_FALSE(st) << text;
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(st.error().rfind("parse error at byte ", 0), 0u) << text << ": " << st.error();
  }
}

TEST(JsonReaderTest, AFailedReadIsNoSyntaxError) {
  bool first = true;
  const ReadSome read = [&](char* buf, size_t) -> Result<size_t> {
    if (!first) return Error{"disk on fire"};
    first = false;
    // "[1, " is a sound beginning of an array, so the reader has to ask for more and meets the
    // error on the second call.
    std::memcpy(buf, "[1, ", 4);
    return size_t{4};
  };
  JsonInput in(read, 64);
  Recorder r;
  const Status st = ReadJson(in, r);
  ASSERT_FALSE(st);
  // The empty message tells a failed read from a syntax error; the callback's own text is kept in
  // the input's ReadError.
  EXPECT_EQ(st.error(), "");
  EXPECT_EQ(in.ReadError(), "disk on fire");
}

}  // namespace
}  // namespace kilnyard
