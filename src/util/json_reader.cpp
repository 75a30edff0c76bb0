// The streaming JSON reader (see json_reader.h).
#include "util/json_reader.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "util/escape.h"
#include "util/fs.h"
#include "util/plain_run.h"
#include "util/utf8.h"

namespace kilnyard {

// Slides the unread bytes to the front of the buffer and reads into the space behind them, so
// pointers taken earlier no longer hold. Input held in memory has no reader and ends here at once.
// The chunk must be at least 12 bytes, the longest look-ahead asked of ensure(): a full buffer
// would request zero bytes and take the answer for the end.
bool JsonInput::refill() {
  if (!m_read || m_eof) return false;
  const size_t left = size_t(m_end - m_p);
  // Must come before m_p is reset, or offset() would lose the bytes being discarded.
  m_consumed += size_t(m_p - m_buf.data());
  std::memmove(m_buf.data(), m_p, left);
  auto got = (*m_read)(m_buf.data() + left, m_buf.size() - left);
  if (!got) {
    // A failed read also ends the input, so no further read is tried; bytes already buffered stay
    // readable.
    m_read_error = got.error();
    m_eof = true;
  } else if (*got == 0) {
    m_eof = true;
  }
  const size_t n = got ? *got : 0;
  m_p = m_buf.data();
  m_end = m_buf.data() + left + n;
  return n > 0;
}

namespace {

// The parser: iterative, its open containers on a stack of its own.
class Decoder {
 public:
  Decoder(JsonInput& in, JsonEvents& events, BadText bad_text)
      : m_in(in), m_events(events), m_replace(bad_text == BadText::Replace) {}

  Status Run() {
    if (run()) return Ok();
    // A syntax error found at a failed read says nothing of the text.
    if (!m_in.ReadError().empty()) return Error{""};
    // m_error is still empty when a handler stopped the reading, since only syntax() fills it.
    return Error{std::move(m_error)};
  }

 private:
  enum class Open : uint8_t { Array, Object };

  // Returns false so that callers can report and leave in one statement. The offset is that of the
  // first unconsumed byte, so call it before moving past the fault.
  bool syntax(std::string_view what) {
    m_error = "parse error at byte " + std::to_string(m_in.offset()) + ": " + std::string(what);
    return false;
  }

  // The next byte after white space, not consumed; -1 at the end.
  int peekToken() {
    for (;;) {
      const char*& p = m_in.p();
      while (p < m_in.end() && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
      // The cast keeps bytes from 0x80 up positive, so none of them can be mistaken for the -1
      // that means the end.
      if (p < m_in.end()) return static_cast<unsigned char>(*p);
      if (m_in.ensure(1) == 0) return -1;
    }
  }

  bool run() {
    // Two states drive the loop: a value is due, or one has just ended. For [1,2] the bracket is
    // pushed, 1 ends a value, the comma makes another due, 2 ends it, and the closing bracket pops
    // the stack, leaving it empty.
    bool need_value = true;
    for (;;) {
      if (need_value) {
        const int c = peekToken();
        if (c < 0) return syntax("unexpected end of input; expected a value");
        if (c == '{' || c == '[') {
          ++m_in.p();
          const bool object = c == '{';
          if (!(object ? m_events.StartObject() : m_events.StartArray())) {
            return false;
          }
          // The only place where a closing bracket may stand instead of a value or name. After a
          // comma it is refused: [1,] fails in scalar() and {"a":1,} in readKey(). Empty
          // containers are therefore never pushed.
          const int next = peekToken();
          if (next == (object ? '}' : ']')) {
            ++m_in.p();
            if (!(object ? m_events.EndObject() : m_events.EndArray())) return false;
            need_value = false;
          } else {
            m_stack.push_back(object ? Open::Object : Open::Array);
            if (object && !readKey()) return false;
            need_value = true;
          }
          continue;
        }
        if (!scalar(c)) return false;
        need_value = false;
        continue;
      }
      // A value has ended.
      if (m_stack.empty()) {
        if (peekToken() >= 0)
          return syntax("unexpected text after the value; expected end of input");
        return true;
      }
      const int c = peekToken();
      // Taken before the pop below, since it still chooses the end event afterwards.
      const bool object = m_stack.back() == Open::Object;
      if (c == ',') {
        ++m_in.p();
        if (object && !readKey()) return false;
        need_value = true;
      } else if (c == (object ? '}' : ']')) {
        ++m_in.p();
        m_stack.pop_back();
        if (!(object ? m_events.EndObject() : m_events.EndArray())) return false;
      } else {
        return syntax(c < 0    ? "unexpected end of input in a container"
                      : object ? "expected ',' or '}'"
                               : "expected ',' or ']'");
      }
    }
  }

  // A member's name and its colon.
  bool readKey() {
    if (peekToken() != '"') return syntax("expected a string as member name");
    ++m_in.p();
    if (!readString(m_key)) return false;
    if (peekToken() != ':') return syntax("expected ':' after member name");
    ++m_in.p();
    return m_events.Key(m_key);
  }

  // Looks at the word alone; in truex the x is refused by run(), which then expects a comma, a
  // closing bracket or the end.
  bool literal(std::string_view word) {
    if (m_in.ensure(word.size()) < word.size() ||
        std::memcmp(m_in.p(), word.data(), word.size()) != 0) {
      return syntax("invalid literal");
    }
    m_in.p() += word.size();
    return true;
  }

  bool scalar(int c) {
    switch (c) {
      case '"':
        ++m_in.p();
        if (!readString(m_scratch)) return false;
        // One allocation of the exact size for the record to take over: the
        // scratch buffer keeps its capacity, so growing a long string in
        // pieces costs no reallocation, and the heap holds no cast-off
        // buffers of every size.
        m_str.assign(m_scratch);
        return m_events.String(m_str);
      case 't':
        return literal("true") && m_events.Boolean(true);
      case 'f':
        return literal("false") && m_events.Boolean(false);
      case 'n':
        return literal("null") && m_events.Null();
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return syntax("unexpected character; expected a value");
    }
  }

  // Gathers number characters first and checks their grammar afterwards, because a number may span
  // two chunks. The text is also what Float() receives.
  bool number() {
    std::string text;
    for (;;) {
      if (m_in.ensure(1) == 0) break;
      const char c = *m_in.p();
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) {
        break;
      }
      // Tested before the append, so 401 characters still pass and the next one fails; this bounds
      // the memory a run of digits can take.
      if (text.size() > 400) return syntax("number too long");
      text.push_back(c);
      ++m_in.p();
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    size_t i = 0;
    // Moves `i` past the digits and returns how many there were, so 0 means a required part is
    // missing.
    auto digits = [&] {
      const size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      return i - start;
    };
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    const size_t int_start = i;
    const size_t int_digits = digits();
    // Refuses a leading zero as in 01, while 0 and 0.5 pass.
    if (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')) {
      return syntax("invalid number");
    }
    bool integer = true;
    if (i < text.size() && text[i] == '.') {
      ++i;
      if (digits() == 0) return syntax("invalid number");
      integer = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      if (digits() == 0) return syntax("invalid number");
      integer = false;
    }
    if (i != text.size()) return syntax("invalid number");
    if (integer) {
      uint64_t u = 0;
      const char* first = text.data() + int_start;
      const auto [end, ec] = std::from_chars(first, text.data() + text.size(), u);
      if (ec == std::errc() && end == text.data() + text.size()) {
        if (!negative) return m_events.Unsigned(u);
        // The limit is 2^63, one more than the largest int64_t, so that -9223372036854775808 still
        // counts as an integer. Negating in unsigned arithmetic avoids signed overflow.
        if (u <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) {
          return m_events.Integer(int64_t(0 - u));
        }
      }
    }
    // Integers too large for 64 bits, such as 18446744073709551616, arrive here along with
    // fractions and exponents, and keep every digit.
    return m_events.Float(text);
  }

  // The rest of a string after its opening quote, into `out`.
  bool readString(std::string& out) {
    out.clear();
    for (;;) {
      const char*& p = m_in.p();
      if (p == m_in.end() && m_in.ensure(1) == 0)
        return syntax("unexpected end of input in a string");
      const size_t plain = PlainRun<RunStops::ControlsAndHigh, '"', '\\'>(p, m_in.end());
      out.append(p, plain);
      p += plain;
      // The plain run reached the end of the buffer, not of the string; the next turn refills and
      // goes on appending.
      if (p == m_in.end()) continue;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return syntax("control character in a string");
      // Four bytes is the longest UTF-8 sequence, so one split between chunks is whole before
      // decoding. Fewer come back only when the input ends.
      const size_t avail = m_in.ensure(4);
      uint32_t cp = 0;
      const size_t n = DecodeUtf8({m_in.p(), avail}, cp);
      if (n > 0) {
        out.append(m_in.p(), n);
        m_in.p() += n;
        continue;
      }
      if (!m_replace) return syntax("invalid UTF-8 in a string");
      AppendUtf8(out, 0xFFFD);
      // Skips the whole malformed run for one U+FFFD, unlike AppendJsonString, which replaces byte
      // by byte. The length must be at least 1 for the loop to advance.
      m_in.p() += MalformedUtf8Length({m_in.p(), avail});
    }
  }

  // Four hex digits at p + `at`, or -1.
  long hex4(size_t at) {
    // Neither checks the buffer nor consumes: the caller must have ensured `at` + 4 bytes. 20AC
    // gives 0x20AC.
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int d = HexValue(m_in.p()[at + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // Enters with p() on the backslash and moves past the escape only once it is decoded, so errors
  // point at its start.
  bool escape(std::string& out) {
    if (m_in.ensure(2) < 2) return syntax("unexpected end of input in an escape");
    const char e = m_in.p()[1];
    const char* simple = nullptr;
    switch (e) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      case 'u':
        break;
      default:
        return syntax("invalid escape in a string");
    }
    if (simple) {
      out.push_back(*simple);
      m_in.p() += 2;
      return true;
    }
    if (m_in.ensure(6) < 6) return syntax("unexpected end of input in an escape");
    long cp = hex4(2);
    if (cp < 0) return syntax("invalid \\u escape");
    size_t used = 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (!m_replace) return syntax("lone low surrogate in \\u escape");
      cp = 0xFFFD;
    } else if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The length test comes first, so bytes 6 to 11 are read only when buffered. A missing or
      // malformed second half becomes -1, which fails the range check below.
      const long low =
          m_in.ensure(12) >= 12 && m_in.p()[6] == '\\' && m_in.p()[7] == 'u' ? hex4(8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        used = 12;
      } else if (m_replace) {
        // Only the high half is replaced: what follows is read on its own.
        cp = 0xFFFD;
      } else {
        return syntax("high surrogate without low surrogate in \\u escape");
      }
    }
    AppendUtf8(out, uint32_t(cp));
    m_in.p() += used;
    return true;
  }

  JsonInput& m_in;
  JsonEvents& m_events;
  std::vector<Open> m_stack;
  std::string m_scratch;  // the string being read
  std::string m_str;      // its value, handed to the reader
  std::string m_key;
  std::string m_error;
  bool m_replace;  // BadText::Replace
};

}  // namespace

Status ReadJson(JsonInput& in, JsonEvents& events, BadText bad_text) {
  return Decoder(in, events, bad_text).Run();
}

ReadSome ReadFromFd(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buf, size_t capacity) -> Result<size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf, capacity);
      // A short read is passed on as it is; ensure() keeps asking until it has enough bytes.
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return SysError("read", path, errno);
    }
  };
}

}  // namespace kilnyard
