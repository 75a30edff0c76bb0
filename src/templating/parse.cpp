// Lexer and parser of the template language: text, {{actions}} with trim
// markers and comments, pipelines, and the if/range/with blocks.
#include "templating/parse.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/escape.h"
#include "util/utf8.h"

namespace kilnyard::tpl {

namespace {

// An action yields Left, its tokens and then Right, while a comment yields nothing. An unclosed
// action already fails in the Lexer, so the Parser meets Eof only outside actions.
enum class Tok {
  Text,
  Left,      // {{
  Right,     // }}
  Field,     // .Name (text: Name)
  Variable,  // $ or $name
  Dot,       // .
  Ident,     // function name
  Keyword,   // if else end range with and the unsupported ones
  Literal,   // string, number, char, true, false, nil
  Declare,   // :=
  Assign,    // =
  Pipe,      // |
  LParen,
  RParen,
  Comma,
  Eof,
};

struct Token {
  Tok kind = Tok::Eof;
  std::string text;
  Value literal;
  int line = 0;
  bool spaced = false;  // white space came before it inside the action
  // Byte offsets into the source, `end` exclusive; parseCommand uses them to cut out a command's
  // text. For Text they span the chunk before trimming.
  size_t begin = 0, end = 0;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// wordEnd asks this only about ASCII. In the number scan, bytes from 0x80 up count too, so a
// letter such as é right after digits is taken into the same constant and not split off.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int countLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Decode one escape sequence at s[i] (just after the backslash) into `out`;
// advance `i` past it. `quote` is the enclosing quote character.
bool decodeEscape(std::string_view s, size_t& i, char quote, std::string& out) {
  // Reached with i at the end when the backslash is the last byte of the source.
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a':
      out += '\a';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'v':
      out += '\v';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '"':
    case '\'':
      // Only the enclosing quote may be escaped: \' fails inside a double-quoted string, and \"
      // fails in a character constant.
      if (c != quote) return false;
      out += c;
      return true;
    case 'x':
    case 'u':
    case 'U': {
      int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + digits > s.size()) return false;
      uint32_t v = 0;
      for (int k = 0; k < digits; ++k) {
        int d = HexValue(s[i + k]);
        if (d < 0) return false;
        // Eight hex digits exactly fill 32 bits, so this cannot overflow.
        v = v * 16 + d;
      }
      i += digits;
      if (c == 'x') {
        out += static_cast<char>(v);
      } else {
        // Surrogates and values above 0x10FFFF are not characters and have no UTF-8 form. \x skips
        // this test because it adds one raw byte, which need not be valid UTF-8.
        if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
        AppendUtf8(out, v);
      }
      return true;
    }
    default:
      // Octal needs exactly three digits, and c is the first. \101 gives 1*64 + 0*8 + 1 = 65, or
      // 'A'; \400 would be 256 and is refused below.
      if (c >= '0' && c <= '7') {
        if (i + 2 > s.size()) return false;
        uint32_t v = c - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        i += 2;
        if (v > 255) return false;
        out += static_cast<char>(v);
        return true;
      }
      return false;
  }
}

// Integer constant in Go syntax (sign, 0x 0o 0b prefixes, leading-zero
// octal, underscores). nullopt with `err` set when it is not one.
std::optional<int64_t> parseInt(std::string_view s, std::string& err) {
  // Kept for the messages, since the sign and the prefix are cut from s below.
  std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // In hex, e is a digit and the exponent letter is p, so 0x1e is the integer 30 while 1e3 is
  // refused as floating-point.
  bool hex = s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (s.find('.') != std::string_view::npos ||
      s.find_first_of(hex ? "pP" : "eE") != std::string_view::npos) {
    err = "floating-point constants are not supported: " + std::string(orig);
    return std::nullopt;
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      // 017 is read as octal 15, and 08 fails because 8 is not below the base. A lone 0 does not
      // pass the length test above and stays decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    // Underscores are skipped wherever they stand, so 1_000 is 1000.
    if (c == '_') continue;
    int d = HexValue(c);
    if (d < 0 || d >= base) {
      err = "bad number syntax: \"" + std::string(orig) + "\"";
      return std::nullopt;
    }
    // Tested before multiplying: v * base + d fits exactly when v is at most (max - d) / base, so
    // the unsigned value never wraps.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) {
      err = "integer overflow: " + std::string(orig);
      return std::nullopt;
    }
    v = v * base + d;
    any = true;
  }
  // Catches input with no digit left after the prefix, such as 0x.
  if (!any) {
    err = "bad number syntax: \"" + std::string(orig) + "\"";
    return std::nullopt;
  }
  constexpr uint64_t k_max = std::numeric_limits<int64_t>::max();
  // The magnitude is held unsigned because the smallest int64_t is one further from zero than the
  // largest.
  if (neg ? v > k_max + 1 : v > k_max) {
    err = "integer overflow: " + std::string(orig);
    return std::nullopt;
  }
  // 2^63 does not fit int64_t, so the minimum is returned directly and not by negation.
  if (neg) return v == k_max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// lexAll alternates between text chunks and actions, handing each action to lexAction or
// lexComment. m_pos and m_line move together: code that advances m_pos over a newline must also
// count it. The state is not reset, so one Lexer serves one Run, and the source must outlive it.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : m_src(src) {}

  // Split the whole source into tokens; on error, `line` and the message.
  Status Run(std::vector<Token>& toks, int& errLine) {
    m_toks = &toks;
    Status st = lexAll();
    errLine = m_errLine;
    // Added on failure as well, so the list is never empty; Parser::peek and take clamp to this
    // last token.
    toks.push_back(Token{Tok::Eof, "", {}, m_line, false, m_src.size(), m_src.size()});
    return st;
  }

 private:
  Status fail(int line, std::string msg) {
    m_errLine = line;
    return Error{std::move(msg)};
  }

  // The token ends at m_pos, so callers advance m_pos first. Its line is m_tokLine, where the
  // token began, even if m_line has moved on. Clearing m_spaced makes the flag count for one token
  // only.
  void emit(Tok kind, size_t begin, std::string text = {}, Value literal = {}) {
    m_toks->push_back(
        Token{kind, std::move(text), std::move(literal), m_tokLine, m_spaced, begin, m_pos});
    m_spaced = false;
  }

  bool startsWith(size_t pos, std::string_view s) const {
    // substr throws when pos is past the end, and callers add offsets without checking; the min
    // turns that case into an empty string.
    return m_src.substr(std::min(pos, m_src.size())).starts_with(s);
  }

  // At "}}" or " -}}": its length (2 or 4) and whether it trims; 0 otherwise.
  size_t atRightDelim(bool& trim) const {
    trim = false;
    // The white space belongs to the marker. In {{.A-}} the minus is not a trim marker and ends up
    // as a bad character.
    if (m_pos + 1 < m_src.size() && isSpace(m_src[m_pos]) && m_src[m_pos + 1] == '-' &&
        startsWith(m_pos + 2, "}}")) {
      trim = true;
      return 4;
    }
    return startsWith(m_pos, "}}") ? 2 : 0;
  }

  Status lexAll() {
    bool trimNext = false;
    while (m_pos <= m_src.size()) {
      size_t open = m_src.find("{{", m_pos);
      size_t stop = open == std::string_view::npos ? m_src.size() : open;
      // White space must follow the minus, so {{-3}} is an action with the number -3 and not a
      // left trim.
      bool leftTrim = open != std::string_view::npos && open + 3 < m_src.size() &&
                      m_src[open + 2] == '-' && isSpace(m_src[open + 3]);
      std::string_view chunk = m_src.substr(m_pos, stop - m_pos);
      int chunkLine = m_line;
      // Counted before trimming, so newlines that the trim markers remove still count and later
      // lines stay correct.
      m_line += countLines(chunk);
      if (trimNext) chunk = trimLeft(chunk);
      if (leftTrim) chunk = trimRight(chunk);
      if (!chunk.empty()) {
        m_tokLine = chunkLine;
        // Built by hand and not by emit, because m_pos still stands at the start of the chunk. A
        // chunk trimmed to nothing adds no token.
        m_toks->push_back(Token{Tok::Text, std::string(chunk), {}, chunkLine, false, m_pos, stop});
      }
      if (open == std::string_view::npos) return Ok();
      // With a left trim this stops on the white space after the minus, which lexAction skips like
      // any other.
      m_pos = open + 2 + (leftTrim ? 1 : 0);
      int actionLine = m_line;
      if (startsWith(m_pos + (leftTrim ? 1 : 0), "/*")) {
        Status st = lexComment(actionLine, leftTrim, trimNext);
        if (!st) return st;
        continue;
      }
      m_tokLine = m_line;
      m_spaced = false;
      emit(Tok::Left, open);
      Status st = lexAction(actionLine, trimNext);
      if (!st) return st;
    }
    return Ok();
  }

  Status lexComment(int actionLine, bool leftTrim, bool& trimNext) {
    size_t start = m_pos + (leftTrim ? 1 : 0) + 2;
    size_t close = m_src.find("*/", start);
    if (close == std::string_view::npos) return fail(actionLine, "unclosed comment");
    m_line += countLines(m_src.substr(m_pos, close - m_pos));
    m_pos = close + 2;
    bool trim = false;
    size_t len = atRightDelim(trim);
    if (len == 0) return fail(m_line, "comment ends before closing delimiter");
    // The white space in a trimming delimiter may itself be a newline.
    m_line += countLines(m_src.substr(m_pos, len));
    m_pos += len;
    trimNext = trim;
    return Ok();
  }

  Status lexAction(int actionLine, bool& trimNext) {
    for (;;) {
      if (m_pos >= m_src.size()) return fail(actionLine, "unclosed action");
      m_tokLine = m_line;
      size_t begin = m_pos;
      char c = m_src[m_pos];
      bool trim = false;
      // Must come before the white-space branch, because a trimming delimiter starts with white
      // space that the branch would swallow.
      if (size_t len = atRightDelim(trim)) {
        m_pos += len;
        emit(Tok::Right, begin);
        m_line += countLines(m_src.substr(begin, len));
        trimNext = trim;
        return Ok();
      }
      if (isSpace(c)) {
        while (m_pos < m_src.size() && isSpace(m_src[m_pos])) {
          // Leaves the last white-space character for the trim marker: in "  -}}" the first space
          // is skipped and the second begins the delimiter. The first pass cannot stop here, since
          // the same position was tested above, so the outer loop always advances.
          if (atRightDelim(trim) == 4) break;
          m_line += m_src[m_pos] == '\n';
          ++m_pos;
        }
        m_spaced = true;
        continue;
      }
      Status st = lexToken(c, begin);
      if (!st) return st;
    }
  }

  Status lexToken(char c, size_t begin) {
    // Gives '\0' past the end, which is neither a digit nor a dot, so the tests below need no
    // bounds checks.
    auto next = [&](size_t k) { return m_pos + k < m_src.size() ? m_src[m_pos + k] : '\0'; };
    if (c == '"') return lexQuoted(begin);
    if (c == '`') {
      size_t close = m_src.find('`', m_pos + 1);
      if (close == std::string_view::npos) return fail(m_line, "unterminated raw quoted string");
      std::string_view body = m_src.substr(m_pos + 1, close - m_pos - 1);
      m_pos = close + 1;
      emit(Tok::Literal, begin, "", Value(std::string(body)));
      // A raw string may span lines. The token keeps the line of its opening quote, and the
      // newlines count for what follows.
      m_line += countLines(body);
      return Ok();
    }
    if (c == '\'') return lexChar(begin);
    if (c == '$') {
      // A lone $ is valid and gives the text "$". The dollar sign stays in the text, which is how
      // the Parser's m_vars stores names.
      m_pos = wordEnd(m_pos + 1);
      emit(Tok::Variable, begin, std::string(m_src.substr(begin, m_pos - begin)));
      return Ok();
    }
    if (c == '.' && !isDigit(next(1))) {
      ++m_pos;
      // The field text leaves out the dot. In .A.B the name ends at the second dot, so two Field
      // tokens come out, the second not marked as spaced.
      if (const size_t end = wordEnd(m_pos); end > m_pos) {
        m_pos = end;
        emit(Tok::Field, begin, std::string(m_src.substr(begin + 1, m_pos - begin - 1)));
      } else {
        emit(Tok::Dot, begin);
      }
      return Ok();
    }
    // A dot gets here only with a digit after it. So .5 is scanned whole and then refused by
    // parseInt as floating-point.
    if (isDigit(c) || c == '.' ||
        ((c == '-' || c == '+') && (isDigit(next(1)) || next(1) == '.'))) {
      ++m_pos;
      while (m_pos < m_src.size()) {
        char d = m_src[m_pos];
        char prev = m_src[m_pos - 1];
        // Keeps the sign of an exponent in the constant, so 1e+5 is reported as one floating-point
        // constant and not cut at the plus.
        bool exponentSign =
            (d == '+' || d == '-') && (prev == 'e' || prev == 'E' || prev == 'p' || prev == 'P');
        if (!isAlnum(d) && d != '.' && !exponentSign) break;
        ++m_pos;
      }
      std::string err;
      auto v = parseInt(m_src.substr(begin, m_pos - begin), err);
      if (!v) return fail(m_line, err);
      emit(Tok::Literal, begin, "", Value(*v));
      return Ok();
    }
    if (const size_t end = wordEnd(m_pos); end > m_pos) {
      m_pos = end;
      std::string word(m_src.substr(begin, m_pos - begin));
      if (word == "true" || word == "false") {
        emit(Tok::Literal, begin, "", Value(word == "true"));
      } else if (word == "nil") {
        emit(Tok::Literal, begin, "nil", Value());
      } else if (word == "if" || word == "else" || word == "end" || word == "range" ||
                 word == "with" || word == "define" || word == "template" || word == "block" ||
                 word == "break" || word == "continue") {
        // define, template and block are keywords too, so parseAction can report them as not
        // supported and not as undefined functions.
        emit(Tok::Keyword, begin, std::move(word));
      } else {
        emit(Tok::Ident, begin, std::move(word));
      }
      return Ok();
    }
    // The remaining tokens start with a punctuation character; m_pos moves first because emit
    // takes it as the token's end.
    ++m_pos;
    switch (c) {
      case ':':
        if (m_pos < m_src.size() && m_src[m_pos] == '=') {
          ++m_pos;
          emit(Tok::Declare, begin);
          return Ok();
        }
        return fail(m_line, "expected :=");
      case '=':
        emit(Tok::Assign, begin);
        return Ok();
      case '|':
        emit(Tok::Pipe, begin);
        return Ok();
      case '(':
        emit(Tok::LParen, begin);
        return Ok();
      case ')':
        emit(Tok::RParen, begin);
        return Ok();
      case ',':
        emit(Tok::Comma, begin);
        return Ok();
      default:
        break;
    }
    // Control characters and DEL would not show in a message, so they are given by number: 0x01
    // reads as "byte 1".
    std::string shown = static_cast<unsigned char>(c) >= 0x20 && c != 0x7F
                            ? std::string("'") + c + "'"
                            : "byte " + std::to_string(static_cast<unsigned char>(c));
    return fail(m_line, "bad character " + shown + " in action");
  }

  Status lexQuoted(size_t begin) {
    std::string value;
    size_t i = m_pos + 1;
    for (;;) {
      // An interpreted string may not contain a raw newline, so a missing quote is reported on its
      // own line and does not swallow the rest of the template.
      if (i >= m_src.size() || m_src[i] == '\n') return fail(m_line, "unterminated quoted string");
      char c = m_src[i];
      if (c == '"') break;
      if (c == '\\') {
        ++i;
        if (!decodeEscape(m_src, i, '"', value)) return fail(m_line, "bad escape in quoted string");
        continue;
      }
      value += c;
      ++i;
    }
    m_pos = i + 1;
    emit(Tok::Literal, begin, "", Value(std::move(value)));
    return Ok();
  }

  Status lexChar(size_t begin) {
    size_t i = m_pos + 1;
    uint32_t cp = 0;
    if (i < m_src.size() && m_src[i] == '\\') {
      ++i;
      std::string bytes;
      if (!decodeEscape(m_src, i, '\'', bytes)) return fail(m_line, "bad character constant");
      // A \x or octal escape is one raw byte; \u and \U were encoded whole.
      if (bytes.size() == 1 || DecodeUtf8(bytes, cp) != bytes.size()) {
        cp = static_cast<unsigned char>(bytes[0]);
      }
    } else if (i < m_src.size() && m_src[i] != '\'' && m_src[i] != '\n') {
      size_t n = DecodeUtf8(m_src.substr(i), cp);
      if (n == 0) {
        // A byte that starts no character reads as U+FFFD when it stands
        // alone; with more bytes before the quote (an overlong or truncated
        // form), the constant is malformed.
        if (i + 1 < m_src.size() && m_src[i + 1] != '\'' && m_src[i + 1] != '\n') {
          return fail(m_line, "malformed character constant");
        }
        n = 1;
      }
      i += n;
    } else {
      return fail(m_line, "bad character constant");
    }
    // Exactly one character may stand between the quotes: for 'ab', i is at the b here and the
    // constant is refused.
    if (i >= m_src.size() || m_src[i] != '\'') return fail(m_line, "bad character constant");
    m_pos = i + 1;
    emit(Tok::Literal, begin, "", Value(static_cast<int64_t>(cp)));
    return Ok();
  }

  // End of the run of letters, digits and underscores at `pos`. Bytes of
  // well-formed non-ASCII characters count as letters; a byte of invalid
  // UTF-8 ends the run (and is then a bad character).
  size_t wordEnd(size_t pos) const {
    while (pos < m_src.size()) {
      const char c = m_src[pos];
      if (static_cast<unsigned char>(c) < 0x80) {
        if (!isAlnum(c)) break;
        ++pos;
        continue;
      }
      uint32_t cp = 0;
      const size_t n = DecodeUtf8(m_src.substr(pos), cp);
      // Stopping without advancing lets lexToken see an empty run and report the byte.
      if (n == 0) break;
      pos += n;
    }
    return pos;
  }

  std::string_view m_src;
  std::vector<Token>* m_toks = nullptr;
  size_t m_pos = 0;
  int m_line = 1;
  // Line on which the current token starts; m_line may already be further on.
  int m_tokLine = 1;
  int m_errLine = 0;
  bool m_spaced = false;
};

// The hash is worked out once while parsing and kept beside the name.
FieldName fieldName(const std::string& name) { return {name, RecordType::NameHash(name)}; }

// A guess at what one action prints.
constexpr size_t k_actionHint = 16;

// Adds up only the direct children, so nested blocks must have their own hint set first; they do,
// as an inner block closes before the outer one.
size_t listHint(const std::vector<Node>& list) {
  size_t n = 0;
  for (const Node& node : list) n += node.sizeHint;
  return n;
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::Text:
      return "text";
    case Tok::Left:
      return "{{";
    case Tok::Right:
      return "}}";
    case Tok::Field:
      return "<." + t.text + ">";
    case Tok::Variable:
    case Tok::Ident:
    case Tok::Keyword:
      return "<" + t.text + ">";
    case Tok::Dot:
      return "<.>";
    case Tok::Literal:
      return "literal";
    case Tok::Declare:
      return "\":=\"";
    case Tok::Assign:
      return "\"=\"";
    case Tok::Pipe:
      return "\"|\"";
    case Tok::LParen:
      return "\"(\"";
    case Tok::RParen:
      return "\")\"";
    case Tok::Comma:
      return "\",\"";
    case Tok::Eof:
      return "EOF";
  }
  return "token";
}

// Open blocks live on an explicit stack, m_frames, while parentheses recurse from parseOperand
// back into parsePipeline, with m_parens tracking how deep. Both count toward the depth limit.
// m_toks is not changed after construction, so references from peek and take stay valid.
class Parser {
 public:
  Parser(std::string_view src, std::vector<Token> toks, Tree& tree)
      : m_src(src), m_toks(std::move(toks)), m_tree(tree) {
    // "$" has slot 0 and is never dropped, because each mark taken later is at least 1.
    m_vars.push_back({"$", 0});
  }

  // On error, `errLine` is the line to report.
  Status Run(int& errLine) {
    Status st = parseAll();
    errLine = m_errLine;
    return st;
  }

 private:
  struct Frame {
    // Points at the last element of the enclosing list. While this frame is open, new nodes go
    // only to the innermost frame's lists, so the enclosing vector does not grow and the pointer
    // holds.
    Node* node;
    bool inElse = false;
    bool chained = false;  // opened by "else if"/"else with": closed by its parent's end
    size_t varMark = 0;    // variables before the block
    size_t bodyMark = 0;   // variables after its pipeline's declarations
    int line = 0;
  };

  const Token& peek(size_t k = 0) const { return m_toks[std::min(m_i + k, m_toks.size() - 1)]; }
  const Token& take() { return m_toks[std::min(m_i++, m_toks.size() - 1)]; }

  Status fail(int line, std::string msg) {
    m_errLine = line;
    return Error{std::move(msg)};
  }

  std::vector<Node>& current() {
    if (m_frames.empty()) return m_tree.root;
    Frame& f = m_frames.back();
    return f.inElse ? f.node->elseList : f.node->list;
  }

  // Whether the current position is inside the body of a range (not its
  // else branch), where break and continue may stand.
  bool inRangeBody() const {
    // Outer blocks count as well: break may stand in an if inside a range body. In a range's else
    // branch it needs another range around it whose body is being parsed.
    return std::any_of(m_frames.begin(), m_frames.end(),
                       [](const Frame& f) { return f.node->kind == NodeKind::Range && !f.inElse; });
  }

  int depth() const { return static_cast<int>(m_frames.size()) + m_parens; }

  Status tooDeep(int line) {
    return fail(line, "nesting too deep: more than " + std::to_string(k_MaxDepth) +
                          " blocks and parentheses, or " + std::to_string(k_MaxParenDepth) +
                          " parentheses");
  }

  Status parseAll() {
    for (;;) {
      const Token& t = take();
      if (t.kind == Tok::Eof) {
        if (m_frames.empty()) return Ok();
        const Frame& f = m_frames.back();
        return fail(t.line, "unexpected EOF: missing {{end}} for the block at line " +
                                std::to_string(f.line));
      }
      if (t.kind == Tok::Text) {
        m_tree.textBytes += t.text.size();
        std::vector<Node>& list = current();
        if (!list.empty() && list.back().kind == NodeKind::Text) {
          // Text on both sides of a comment: one copy instead of two.
          list.back().text += t.text;
          list.back().sizeHint += t.text.size();
        } else {
          list.push_back(Node{NodeKind::Text, t.line, t.text, nullptr, {}, {}, t.text.size()});
        }
        continue;
      }
      // Only text and actions occur outside actions.
      Status st = parseAction(t.line);
      if (!st) return st;
    }
  }

  Status expectRight(std::string_view context) {
    const Token& t = take();
    if (t.kind != Tok::Right) {
      return fail(t.line, "unexpected " + describe(t) + " in " + std::string(context));
    }
    return Ok();
  }

  // `line` is the line of the opening {{, and the Left token is already taken.
  Status parseAction(int line) {
    const Token& first = peek();
    if (first.kind == Tok::Keyword) {
      std::string word = first.text;
      if (word == "if" || word == "range" || word == "with") {
        take();
        return openBlock(word, line, false);
      }
      if (word == "else") {
        take();
        return parseElse(line);
      }
      if (word == "end") {
        take();
        Status st = expectRight("end");
        if (!st) return st;
        if (m_frames.empty()) return fail(line, "unexpected {{end}}");
        // One {{end}} closes a whole else-if chain. For if a, else if b, end, the stack holds a
        // and a chained b; b is popped, then a, and the loop stops as a is not chained.
        for (;;) {
          Frame f = m_frames.back();
          m_frames.pop_back();
          m_vars.resize(f.varMark);
          // Only one of the two branches is chosen, so the larger one counts. All children are
          // closed by now and their hints are final.
          f.node->sizeHint = std::max(listHint(f.node->list), listHint(f.node->elseList));
          if (!f.chained) break;
        }
        return Ok();
      }
      if (word == "break" || word == "continue") {
        take();
        Status st = expectRight("{{" + word + "}}");
        if (!st) return st;
        if (!inRangeBody()) return fail(line, "{{" + word + "}} outside {{range}}");
        const NodeKind kind = word == "break" ? NodeKind::Break : NodeKind::Continue;
        current().push_back(Node{kind, line, "", nullptr, {}, {}, 0});
        return Ok();
      }
      return fail(line, "{{" + word + "}} is not supported");
    }
    auto pipe = parsePipeline("command", Tok::Right);
    if (!pipe) return Error{pipe.error()};
    // parsePipeline succeeds only when it has stopped at the requested end token, which it leaves
    // for the caller.
    take();  // }}
    Node node{NodeKind::Action, line, "", std::move(*pipe), {}, {}, k_actionHint};
    current().push_back(std::move(node));
    return Ok();
  }

  Status openBlock(const std::string& word, int line, bool chained) {
    if (depth() + 1 > k_MaxDepth) return tooDeep(line);
    NodeKind kind = word == "if"      ? NodeKind::If
                    : word == "range" ? NodeKind::Range
                                      : NodeKind::With;
    // Taken before the pipeline, so a variable declared in {{with $x := .A}} goes away at the end.
    // bodyMark is taken after it, which keeps $x visible in the else branch.
    size_t mark = m_vars.size();
    auto pipe = parsePipeline(word, Tok::Right);
    if (!pipe) return Error{pipe.error()};
    take();  // }}
    // Must be fetched before the new frame is pushed; afterwards current() would give the new
    // block's own list.
    std::vector<Node>& list = current();
    list.push_back(Node{kind, line, "", std::move(*pipe), {}, {}, 0});
    m_frames.push_back(Frame{&list.back(), false, chained, mark, m_vars.size(), line});
    return Ok();
  }

  Status parseElse(int line) {
    if (m_frames.empty() || m_frames.back().inElse) return fail(line, "unexpected {{else}}");
    Frame& f = m_frames.back();
    // Variables declared in the body are not seen by the else branch.
    m_vars.resize(f.bodyMark);
    const Token& t = peek();
    if (t.kind == Tok::Right) {
      take();
      f.inElse = true;
      return Ok();
    }
    // An if chains only to an if and a with only to a with; a range takes just a plain else.
    bool chainable =
        t.kind == Tok::Keyword && ((t.text == "if" && f.node->kind == NodeKind::If) ||
                                   (t.text == "with" && f.node->kind == NodeKind::With));
    if (!chainable) return fail(t.line, "unexpected " + describe(t) + " in else");
    std::string word = t.text;
    take();
    // Set before openBlock, so that current() puts the nested block into this node's elseList.
    // openBlock may reallocate m_frames, so f must not be used after the call.
    f.inElse = true;
    return openBlock(word, line, true);
  }

  Result<std::unique_ptr<Pipeline>> parsePipeline(std::string_view context, Tok end) {
    auto pipe = std::make_unique<Pipeline>();
    pipe->line = peek().line;
    // Declarations: $x := ..., $x = ..., and in range $i, $e := ...
    if (peek().kind == Tok::Variable &&
        (peek(1).kind == Tok::Declare || peek(1).kind == Tok::Assign ||
         peek(1).kind == Tok::Comma)) {
      pipe->decl.push_back(take().text);
      if (peek().kind == Tok::Comma) {
        take();
        if (context != "range")
          return failR(peek().line, "too many declarations in " + std::string(context));
        if (peek().kind != Tok::Variable) {
          return failR(peek().line, "unexpected " + describe(peek()) + " in declaration");
        }
        pipe->decl.push_back(take().text);
      }
      const Token& op = take();
      if (op.kind != Tok::Declare && op.kind != Tok::Assign) {
        return failR(op.line, "unexpected " + describe(op) + " in declaration");
      }
      pipe->assign = op.kind == Tok::Assign;
      // An assignment needs variables that already exist, so its slots are resolved here. A
      // declaration gets its slots only after the commands are parsed.
      if (pipe->assign) {
        for (const std::string& v : pipe->decl) {
          const int slot = slotOf(v);
          if (slot < 0) return failR(op.line, "undefined variable: " + v);
          pipe->declSlots.push_back(slot);
        }
      }
    }
    for (;;) {
      auto cmd = parseCommand(end);
      if (!cmd) return Error{cmd.error()};
      if (cmd->args.empty()) {
        return failR(peek().line, "missing value for " + std::string(context));
      }
      pipe->cmds.push_back(std::move(*cmd));
      if (peek().kind != Tok::Pipe) break;
      take();
    }
    // The first stage may be a bare value, but later ones may not: `.A | 2` and `.A | .` fail.
    // parseCommand's empty result was refused above, so args[0] exists.
    for (size_t i = 1; i < pipe->cmds.size(); ++i) {
      ArgKind k = pipe->cmds[i].args[0].kind;
      if (k == ArgKind::Dot || k == ArgKind::Literal) {
        return failR(pipe->cmds[i].line,
                     "non executable command in pipeline stage " + std::to_string(i + 1));
      }
    }
    const Arg& last = pipe->cmds.back().args[0];
    // A lone nil, also in parentheses, is refused here; in a later stage the literal check above
    // has already caught it.
    if (pipe->cmds.size() == 1 && last.kind == ArgKind::Literal && last.literal.isNil()) {
      return failR(pipe->cmds[0].line, "nil is not a command");
    }
    // The last command alone decides: `.A | html` is marked, `html .A | print` is not.
    pipe->htmlSafe = last.kind == ArgKind::Function && last.func->htmlSafe;
    // Done after the commands, so in `$x := $x` the right side still means the outer $x. Each
    // declaration takes a new slot, even for a name already in use, so shadowing leaves the outer
    // value alone.
    if (!pipe->assign) {
      for (const std::string& v : pipe->decl) {
        pipe->declSlots.push_back(m_tree.slots++);
        m_vars.push_back({v, pipe->declSlots.back()});
      }
    }
    return pipe;
  }

  template <class T = std::unique_ptr<Pipeline>>
  Result<T> failR(int line, std::string msg) {
    m_errLine = line;
    return Error{std::move(msg)};
  }

  // The slot of the innermost visible variable `var`, or -1.
  int slotOf(std::string_view var) const {
    // Scans from the newest entry back, so an inner declaration hides an outer one of the same
    // name.
    for (size_t i = m_vars.size(); i-- > 0;) {
      if (m_vars[i].first == var) return m_vars[i].second;
    }
    return -1;
  }

  Result<Command> parseCommand(Tok end) {
    Command cmd;
    cmd.line = peek().line;
    size_t begin = peek().begin;
    for (;;) {
      const Token& t = peek();
      if (t.kind == end || t.kind == Tok::Pipe) break;
      // Right is not the expected end here, so this pipeline is inside a parenthesis that was
      // never closed.
      if (t.kind == Tok::Right) return failR<Command>(t.line, "unclosed left paren");
      if (t.kind == Tok::RParen) return failR<Command>(t.line, "unexpected right paren");
      // Arguments must be separated by white space: `print"x"` is refused. Fields joined to an
      // operand do not get here, as parseOperand has already taken them.
      if (!cmd.args.empty() && !t.spaced) {
        return failR<Command>(t.line, "unexpected " + describe(t) + " in operand");
      }
      auto arg = parseOperand();
      if (!arg) return Error{arg.error()};
      cmd.args.push_back(std::move(*arg));
    }
    // Ends at the last token taken, so white space before the pipe or delimiter is left out. If no
    // token was taken, stop is not past begin and the text stays empty.
    size_t stop = m_i > 0 ? m_toks[m_i - 1].end : begin;
    if (stop > begin) cmd.text = std::string(m_src.substr(begin, stop - begin));
    return cmd;
  }

  Result<Arg> parseOperand() {
    const Token& t = take();
    Arg arg;
    // Stays true for a field, a variable and a parenthesized pipeline, the operands that may have
    // .Name joined to them.
    bool chainable = true;
    switch (t.kind) {
      case Tok::Field:
        arg.kind = ArgKind::Field;
        arg.fields.push_back(fieldName(t.text));
        break;
      case Tok::Variable:
        arg.slot = slotOf(t.text);
        if (arg.slot < 0) return failR<Arg>(t.line, "undefined variable: " + t.text);
        arg.kind = ArgKind::Variable;
        arg.variable = t.text;
        break;
      case Tok::Dot:
        arg.kind = ArgKind::Dot;
        chainable = false;
        break;
      case Tok::Literal:
        arg.kind = ArgKind::Literal;
        arg.literal = t.literal;
        chainable = false;
        break;
      case Tok::Ident:
        arg.kind = ArgKind::Function;
        arg.func = FindFunction(t.text);
        if (!arg.func) return failR<Arg>(t.line, "function \"" + t.text + "\" not defined");
        chainable = false;
        break;
      case Tok::LParen: {
        // Checked before recursing, so the input cannot drive the recursion past k_MaxParenDepth.
        if (depth() + 1 > k_MaxDepth || m_parens + 1 > k_MaxParenDepth) {
          return Error{tooDeep(t.line).error()};
        }
        ++m_parens;
        auto pipe = parsePipeline("parenthesized pipeline", Tok::RParen);
        // Undone before the error check, so the count is right on both paths.
        --m_parens;
        if (!pipe) return Error{pipe.error()};
        const Token& close = take();
        if (close.kind != Tok::RParen) return failR<Arg>(close.line, "unclosed left paren");
        arg.kind = ArgKind::Pipe;
        arg.pipe = std::move(*pipe);
        break;
      }
      default:
        return failR<Arg>(t.line, "unexpected " + describe(t) + " in command");
    }
    // Without white space, .A.B is one argument with the fields A and B; `.A .B` gives two
    // arguments.
    while (peek().kind == Tok::Field && !peek().spaced) {
      if (!chainable) return failR<Arg>(peek().line, "unexpected . after term");
      arg.fields.push_back(fieldName(take().text));
    }
    return arg;
  }

  std::string_view m_src;
  std::vector<Token> m_toks;
  size_t m_i = 0;
  Tree& m_tree;
  std::vector<Frame> m_frames;
  std::vector<std::pair<std::string, int>> m_vars;  // visible variables and their slots
  int m_parens = 0;
  int m_errLine = 0;
};

}  // namespace

// The whole text is lexed before any parsing, so a lexical error near the end is reported ahead of
// a syntax error near the start. `text` is only needed during the call, as the tokens and commands
// copy what they keep.
Result<std::shared_ptr<const Tree>> Parse(std::string name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  auto failure = [&](int line, const std::string& msg) {
    // For a template named page this reads, for example, "template: page:3: unexpected {{end}}".
    return Error{"template: " + tree->name + ":" + std::to_string(line) + ": " + msg};
  };
  std::vector<Token> toks;
  int errLine = 0;
  Status lexed = Lexer(text).Run(toks, errLine);
  if (!lexed) return failure(errLine, lexed.error());
  Status parsed = Parser(text, std::move(toks), *tree).Run(errLine);
  if (!parsed) return failure(errLine, parsed.error());
  // Handed out as const, so holders of the shared tree cannot change it through this pointer.
  return std::shared_ptr<const Tree>(std::move(tree));
}

}  // namespace kilnyard::tpl
