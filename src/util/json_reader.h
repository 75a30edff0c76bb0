// A streaming JSON reader (strict RFC 8259 unless told): it reports each value, member
// name and container as an event as it reads, so that its user builds its own
// records straight from the text, never a tree first. The text is in memory
// or read a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kilnyard {

// Reads up to `capacity` bytes into `buf`: how many, 0 at the end.
using ReadSome = std::function<Result<size_t>(char* buf, size_t capacity)>;

// Reads from the open file `fd` (retrying interrupted reads), naming `path`
// in its errors; `fd` must outlive the reader.
ReadSome ReadFromFd(int fd, std::string path);

// The bytes a JSON reader reads: all in memory, or read piece by piece, so
// that a large file never has to be held whole.
class JsonInput {
 public:
  explicit JsonInput(std::string_view text)
      : m_start(text.data()), m_p(text.data()), m_end(text.data() + text.size()) {}
  // Read through `read`, `chunk` bytes at a time.
  JsonInput(const ReadSome& read, size_t chunk) : m_read(&read), m_buf(chunk) {
    m_start = m_p = m_end = m_buf.data();
  }

  const char*& p() { return m_p; }
  const char* end() const { return m_end; }
  // Bytes consumed so far, for messages.
  size_t offset() const { return m_consumed + size_t(m_p - m_start); }
  // Why reading stopped early; empty when it did not.
  const std::string& ReadError() const { return m_read_error; }

  // At least `n` bytes from p() on, unless the input ends first; returns
  // how many there are. Reads only when fewer are buffered.
  size_t ensure(size_t n) {
    while (size_t(m_end - m_p) < n && refill()) {
    }
    return size_t(m_end - m_p);
  }

 private:
  // Keep the unread bytes and read more after them; false at the end.
  bool refill();

  const ReadSome* m_read = nullptr;
  std::vector<char> m_buf;
  const char* m_start = nullptr;  // where offsets count from in the buffer
  const char* m_p = nullptr;
  const char* m_end = nullptr;
  size_t m_consumed = 0;  // bytes read before m_buf's start (read input)
  bool m_eof = false;
  std::string m_read_error;
};

// What the reader reports, in text order. Each returns false to stop the
// reading (the handler keeps its own reason).
class JsonEvents {
 public:
  virtual ~JsonEvents() = default;
  virtual bool Null() = 0;
  virtual bool Boolean(bool value) = 0;
  // An integer that fits int64_t and is negative.
  virtual bool Integer(int64_t value) = 0;
  // A non-negative integer that fits uint64_t.
  virtual bool Unsigned(uint64_t value) = 0;
  // Any other number (a fraction, an exponent, out of range), as written.
  virtual bool Float(std::string_view text) = 0;
  // A string's value, which the handler may move from.
  virtual bool String(std::string& value) = 0;
  virtual bool StartObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
  // A member's name, before its value; the handler may move from it.
  virtual bool Key(std::string& name) = 0;
};

// What the reader makes of text in strings that is not Unicode: bytes that
// are not UTF-8, and \u escapes of a surrogate not in a high-low pair.
enum class BadText {
  Reject,   // a syntax error
  Replace,  // U+FFFD for each maximal ill-formed run and each lone surrogate
};

// Read exactly one JSON value from `in`, with nothing but white space after
// it, and report it to `events`. Nesting costs heap, not stack. A syntax
// error reads "parse error at byte N: " and what is wrong; when `events`
// stopped the reading, or reading `in` failed (see JsonInput::ReadError),
// the error's text is empty.
Status ReadJson(JsonInput& in, JsonEvents& events, BadText bad_text = BadText::Reject);

}  // namespace kilnyard
