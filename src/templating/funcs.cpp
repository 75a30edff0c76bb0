// Built-in template functions and the printf formatter.
#include "templating/funcs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "util/escape.h"

namespace kilnyard::tpl {

namespace {

using Args = std::span<const Value>;

constexpr char k_hexUpper[] = "0123456789ABCDEF";
constexpr char k_hexLower[] = "0123456789abcdef";

// Go's fmt.Sprint: a space between operands when neither is a string.
std::string sprint(Args args) {
  if (args.size() == 1 && args[0].kind() == ValueKind::String) return args[0].str();
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && args[i].kind() != ValueKind::String && args[i - 1].kind() != ValueKind::String) {
      out += ' ';
    }
    AppendValue(out, args[i]);
  }
  return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, 0 when invalid.
size_t utf8Seq(std::string_view s, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (b(0) < 0x80) {
    cp = b(0);
    return 1;
  }
  size_t n = b(0) >= 0xF8 ? 0 : b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC2 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  cp = b(0) & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  static constexpr uint32_t k_min[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < k_min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

void appendHex(std::string& out, uint64_t v, const char* digits);

// \u or \U and the code point, as Go's quoting writes it.
void appendUnicodeEscape(std::string& out, uint32_t cp) {
  if (cp < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += k_hexLower[(cp >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += k_hexLower[(cp >> shift) & 0xF];
  }
}

// Go's strconv.Quote for `s`, or the single-quoted form of one rune; with
// `ascii`, strconv.QuoteToASCII.
void appendQuoted(std::string& out, std::string_view s, char quote, bool ascii = false) {
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8Seq(s.substr(i), cp);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += k_hexLower[c >> 4];
      out += k_hexLower[c & 0xF];
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (cp == static_cast<uint32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += k_hexLower[cp >> 4];
      out += k_hexLower[cp & 0xF];
    } else if ((cp >= 0x80 && cp < 0xA0) || (ascii && cp >= 0x80)) {
      appendUnicodeEscape(out, cp);
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += quote;
}

void appendHex(std::string& out, uint64_t v, const char* digits) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// %!verb(type=value), Go's report of a verb that does not fit its operand.
void appendBadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.isNil()) {
    out += "<nil>";
  } else {
    out += TypeName(v);
    out += '=';
    AppendValue(out, v);
  }
  out += ')';
}

struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
};

bool isStringLike(const Value& v) {
  return v.kind() == ValueKind::String || v.kind() == ValueKind::Time ||
         v.kind() == ValueKind::Duration;
}

// Whether `s` can be written between backquotes as it is (Go's
// strconv.CanBackquote).
bool canBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = utf8Seq(s.substr(i), cp);
    if (n == 0) return false;
    if ((cp < 0x20 && cp != '\t') || cp == '`' || cp == 0x7F || cp == 0xFEFF) return false;
    i += n;
  }
  return true;
}

// An integer in `base` with the sign, prefix and minimum digits the flags
// ask for.
void formatInt(std::string& out, char verb, const Spec& spec, int64_t i) {
  const bool negative = i < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  if (negative) {
    out += '-';
  } else if (spec.plus) {
    out += '+';
  } else if (spec.space) {
    out += ' ';
  }
  const int base = verb == 'b'                  ? 2
                   : verb == 'o' || verb == 'O' ? 8
                   : verb == 'x' || verb == 'X' ? 16
                                                : 10;
  if (verb == 'O') {
    out += "0o";
  } else if (spec.sharp) {
    if (verb == 'b') out += "0b";
    if (verb == 'x') out += "0x";
    if (verb == 'X') out += "0X";
  }
  const char* digits = verb == 'X' ? k_hexUpper : k_hexLower;
  char buf[72];
  int n = 0;
  do {
    buf[n++] = digits[u % base];
    u /= base;
  } while (u != 0);
  // %.0d of zero prints no digits at all.
  if (spec.precision == 0 && i == 0) n = 0;
  int want = std::max(n, spec.precision);
  // The octal prefix is a leading zero, unless the digits start with one.
  if (verb == 'o' && spec.sharp && (n == 0 || buf[n - 1] != '0') && want == n) ++want;
  out.append(static_cast<size_t>(want - n), '0');
  while (n > 0) out += buf[--n];
}

// Format one operand. False when the verb does not fit it (Go then prints
// %!verb(type=value)); an error for what this formatter does not support.
Result<bool> formatOne(std::string& out, char verb, const Spec& spec, const Value& v) {
  switch (verb) {
    case 'v':
      if (spec.sharp || spec.plus) {
        return Error{std::string("the ") + (spec.sharp ? '#' : '+') +
                     " flag of %v is not supported"};
      }
      AppendValue(out, v);
      return true;
    case 's':
      if (v.isNil()) {
        out += "<nil>";
        return true;
      }
      if (v.kind() == ValueKind::List) {
        out += '[';
        for (size_t i = 0; i < v.list().size(); ++i) {
          if (i > 0) out += ' ';
          auto ok = formatOne(out, 's', Spec{}, v.list()[i]);
          if (!ok) return ok;
          if (!*ok) appendBadVerb(out, 's', v.list()[i]);
        }
        out += ']';
        return true;
      }
      if (isStringLike(v)) {
        std::string s = ToString(v);
        if (spec.precision >= 0) {
          // Precision counts characters, not bytes.
          size_t i = 0;
          for (int k = 0; k < spec.precision && i < s.size(); ++k) {
            uint32_t cp = 0;
            size_t n = utf8Seq(std::string_view(s).substr(i), cp);
            i += n == 0 ? 1 : n;
          }
          s.resize(i);
        }
        out += s;
        return true;
      }
      return false;
    case 'd':
    case 'b':
    case 'o':
    case 'O':
      // A duration is its count of nanoseconds to these verbs.
      if (v.kind() == ValueKind::Duration) {
        formatInt(out, verb, spec, v.duration().count());
        return true;
      }
      if (v.kind() != ValueKind::Int) return false;
      formatInt(out, verb, spec, v.integer());
      return true;
    case 't':
      if (v.kind() != ValueKind::Bool) return false;
      out += v.boolean() ? "true" : "false";
      return true;
    case 'q':
      if (v.kind() == ValueKind::Int) {
        std::string rune;
        int64_t i = v.integer();
        AppendUtf8(rune, i < 0 || i > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(i));
        if (spec.sharp && rune != "'" && canBackquote(rune)) {
          out += '\'';
          out += rune;
          out += '\'';
        } else {
          appendQuoted(out, rune, '\'', spec.plus);
        }
        return true;
      }
      if (isStringLike(v)) {
        const std::string s = ToString(v);
        if (spec.sharp && canBackquote(s)) {
          out += '`';
          out += s;
          out += '`';
        } else {
          appendQuoted(out, s, '"', spec.plus);
        }
        return true;
      }
      return false;
    case 'c':
      if (v.kind() != ValueKind::Int) return false;
      AppendUtf8(out, v.integer() < 0 || v.integer() > 0x10FFFF
                          ? 0xFFFD
                          : static_cast<uint32_t>(v.integer()));
      return true;
    case 'U': {
      if (v.kind() != ValueKind::Int) return false;
      const int64_t i = v.integer();
      const uint64_t u = static_cast<uint64_t>(i);
      out += "U+";
      const size_t at = out.size();
      appendHex(out, u, k_hexUpper);
      if (out.size() - at < 4) out.insert(at, 4 - (out.size() - at), '0');
      if (spec.sharp && i >= 0 && i <= 0x10FFFF) {
        std::string rune;
        AppendUtf8(rune, static_cast<uint32_t>(i));
        uint32_t cp = 0;
        if (utf8Seq(rune, cp) != 0 && cp >= 0x20 && cp != 0x7F) {
          out += " '";
          out += rune;
          out += '\'';
        }
      }
      return true;
    }
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? k_hexLower : k_hexUpper;
      if (v.kind() == ValueKind::Int) {
        formatInt(out, verb, spec, v.integer());
        return true;
      }
      if (isStringLike(v)) {
        std::string s = ToString(v);
        // Precision limits the bytes of input.
        if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
          s.resize(static_cast<size_t>(spec.precision));
        }
        for (size_t i = 0; i < s.size(); ++i) {
          const auto c = static_cast<unsigned char>(s[i]);
          if (spec.space && i > 0) out += ' ';
          if (spec.sharp && (spec.space || i == 0)) out += verb == 'x' ? "0x" : "0X";
          out += digits[c >> 4];
          out += digits[c & 0xF];
        }
        return true;
      }
      return false;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      // No floating-point values exist here: every operand is a mismatch.
      return false;
    default:
      return Error{std::string("verb %") + verb + " is not supported"};
  }
}

void pad(std::string& out, size_t start, const Spec& directive, bool numeric) {
  size_t len = out.size() - start;
  if (directive.width < 0 || len >= static_cast<size_t>(directive.width)) return;
  size_t fill = directive.width - len;
  if (directive.minus) {
    out.append(fill, ' ');
  } else if (directive.zero && numeric && directive.precision < 0) {
    // Zeros go after the sign and the base prefix.
    size_t at = start;
    if (at < out.size() && (out[at] == '-' || out[at] == '+' || out[at] == ' ')) ++at;
    if (at + 1 < out.size() && out[at] == '0' &&
        (out[at + 1] == 'x' || out[at + 1] == 'X' || out[at + 1] == 'b' || out[at + 1] == 'o')) {
      at += 2;
    }
    out.insert(at, fill, '0');
  } else {
    out.insert(start, fill, ' ');
  }
}

Result<Value> fnPrint(Args args) { return Value(sprint(args)); }

Result<Value> fnPrintln(Args args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendValue(out, args[i]);
  }
  out += '\n';
  return Value(std::move(out));
}

Result<Value> fnPrintf(Args args) {
  if (args[0].kind() != ValueKind::String) {
    return Error{"format must be a string, not " + TypeName(args[0])};
  }
  auto out = Sprintf(args[0].str(), args.subspan(1));
  if (!out) return Error{out.error()};
  return Value(std::move(*out));
}

// `escape` applied to the arguments printed as by print, without copying a
// single string argument first.
template <std::string (*Escaper)(std::string_view)>
Result<Value> escaped(Args args) {
  if (args.size() == 1 && args[0].kind() == ValueKind::String) return Value(Escaper(args[0].str()));
  return Value(Escaper(sprint(args)));
}

// Characters that end a line in JavaScript or do not show: C1 controls,
// spaces other than the ASCII one, line and paragraph separators, format
// characters, private use and noncharacters. Code points unassigned today
// are left as they are.
bool invisible(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range k_ranges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : k_ranges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

Result<Value> fnJs(Args args) {
  std::string printed;
  bool single = args.size() == 1 && args[0].kind() == ValueKind::String;
  if (!single) printed = sprint(args);
  std::string_view s = single ? std::string_view(args[0].str()) : printed;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\'':
        out += "\\'";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '<':
        out += "\\u003C";
        continue;
      case '>':
        out += "\\u003E";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '=':
        out += "\\u003D";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += k_hexUpper[c >> 4];
      out += k_hexUpper[c & 0xF];
      continue;
    }
    uint32_t cp = 0;
    const size_t n = c < 0x80 ? 1 : utf8Seq(s.substr(i), cp);
    if (c < 0x80 || n == 0 || !invisible(cp)) {
      // ASCII (DEL included), visible characters, and bytes of invalid
      // UTF-8 stay as they are.
      out.append(s.substr(i, std::max<size_t>(n, 1)));
      i += std::max<size_t>(n, 1) - 1;
      continue;
    }
    out += "\\u";
    std::string hex;
    appendHex(hex, cp, k_hexUpper);
    if (hex.size() < 4) out.append(4 - hex.size(), '0');
    out += hex;
    i += n - 1;
  }
  return Value(std::move(out));
}

Result<Value> fnLen(Args args) {
  const Value& v = args[0];
  switch (v.kind()) {
    case ValueKind::String:
      return Value(static_cast<int64_t>(v.str().size()));
    case ValueKind::List:
      return Value(static_cast<int64_t>(v.list().size()));
    case ValueKind::Map:
      return Value(static_cast<int64_t>(v.map().size()));
    default:
      return Error{"len of type " + TypeName(v)};
  }
}

Result<Value> fnIndex(Args args) {
  Value item = args[0];
  for (const Value& key : args.subspan(1)) {
    switch (item.kind()) {
      case ValueKind::List:
      case ValueKind::String: {
        if (key.kind() != ValueKind::Int) {
          return Error{"cannot index " + TypeName(item) + " with type " + TypeName(key)};
        }
        int64_t i = key.integer();
        int64_t size = item.kind() == ValueKind::List ? static_cast<int64_t>(item.list().size())
                                                      : static_cast<int64_t>(item.str().size());
        if (i < 0 || i >= size) return Error{"index out of range: " + std::to_string(i)};
        if (item.kind() == ValueKind::List) {
          item = Value(item.list()[i]);
        } else {
          item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.str()[i])));
        }
        break;
      }
      case ValueKind::Map: {
        if (key.kind() != ValueKind::String) {
          return Error{"cannot index map with type " + TypeName(key)};
        }
        auto it = item.map().find(key.str());
        item = it == item.map().end() ? Value() : Value(it->second);
        break;
      }
      case ValueKind::Nil:
        return Error{"index of untyped nil"};
      default:
        return Error{"can't index item of type " + TypeName(item)};
    }
  }
  return item;
}

Result<Value> fnNot(Args args) { return Value(!IsTrue(args[0])); }

bool comparable(ValueKind k) {
  return k == ValueKind::Nil || k == ValueKind::Bool || k == ValueKind::Int ||
         k == ValueKind::String || k == ValueKind::Time || k == ValueKind::Duration;
}

Result<bool> equal(const Value& a, const Value& b) {
  // Anything compares with nil: an absent optional or record is equal to it.
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
  if (!comparable(a.kind())) return Error{"non-comparable type " + TypeName(a)};
  if (!comparable(b.kind())) return Error{"non-comparable type " + TypeName(b)};
  if (a.kind() != b.kind()) return Error{"incompatible types for comparison"};
  switch (a.kind()) {
    case ValueKind::Bool:
      return a.boolean() == b.boolean();
    case ValueKind::Int:
      return a.integer() == b.integer();
    case ValueKind::String:
      return a.str() == b.str();
    case ValueKind::Time:
      return a.time() == b.time();
    case ValueKind::Duration:
      return a.duration() == b.duration();
    default:
      return false;
  }
}

// -1, 0 or 1; an error for kinds without an order.
Result<int> order(const Value& a, const Value& b) {
  auto ordered = [](ValueKind k) {
    return k == ValueKind::Int || k == ValueKind::String || k == ValueKind::Time ||
           k == ValueKind::Duration;
  };
  if (!ordered(a.kind()) || !ordered(b.kind())) {
    return Error{"invalid type for comparison: " + TypeName(ordered(a.kind()) ? b : a)};
  }
  if (a.kind() != b.kind()) return Error{"incompatible types for comparison"};
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (a.kind()) {
    case ValueKind::Int:
      return cmp(a.integer(), b.integer());
    case ValueKind::String:
      return cmp(a.str(), b.str());
    case ValueKind::Time:
      return cmp(a.time(), b.time());
    default:
      return cmp(a.duration(), b.duration());
  }
}

Result<Value> fnEq(Args args) {
  for (const Value& b : args.subspan(1)) {
    auto eq = equal(args[0], b);
    if (!eq) return Error{eq.error()};
    if (*eq) return Value(true);
  }
  return Value(false);
}

Result<Value> fnNe(Args args) {
  auto eq = equal(args[0], args[1]);
  if (!eq) return Error{eq.error()};
  return Value(!*eq);
}

template <bool (*Test)(int)>
Result<Value> fnOrder(Args args) {
  auto c = order(args[0], args[1]);
  if (!c) return Error{c.error()};
  return Value(Test(*c));
}

bool isLt(int c) { return c < 0; }
bool isLe(int c) { return c <= 0; }
bool isGt(int c) { return c > 0; }
bool isGe(int c) { return c >= 0; }

Result<Value> fnShorttime(Args args) {
  const Value& v = args[0];
  if (v.isNil()) return Value("<nil>");
  if (v.kind() != ValueKind::Time) return Error{"shorttime of type " + TypeName(v)};
  return Value(FormatShortTime(v.time()));
}

using K = Function::Kind;
using N = Function::Native;

// Sorted by name for the lookup.
constexpr std::array k_functions = {
    Function{"and", K::And, 1, -1, false, nullptr},
    Function{"eq", K::Plain, 2, -1, false, fnEq},
    Function{"ge", K::Plain, 2, 2, false, fnOrder<isGe>},
    Function{"gt", K::Plain, 2, 2, false, fnOrder<isGt>},
    Function{"html", K::Plain, 0, -1, true, escaped<HtmlEscape>, N::Html},
    Function{"index", K::Plain, 1, -1, false, fnIndex, N::Index},
    Function{"js", K::Plain, 0, -1, false, fnJs},
    Function{"le", K::Plain, 2, 2, false, fnOrder<isLe>},
    Function{"len", K::Plain, 1, 1, false, fnLen, N::Len},
    Function{"lt", K::Plain, 2, 2, false, fnOrder<isLt>},
    Function{"ne", K::Plain, 2, 2, false, fnNe},
    Function{"not", K::Plain, 1, 1, false, fnNot},
    Function{"or", K::Or, 1, -1, false, nullptr},
    Function{"pathescape", K::Plain, 0, -1, false, escaped<PathEscapeSegments>, N::PathEscape},
    Function{"print", K::Plain, 0, -1, false, fnPrint, N::Print},
    Function{"printf", K::Plain, 1, -1, false, fnPrintf},
    Function{"println", K::Plain, 0, -1, false, fnPrintln},
    Function{"shorttime", K::Plain, 1, 1, false, fnShorttime, N::ShortTime},
    Function{"urlquery", K::Plain, 0, -1, false, escaped<QueryEscape>, N::QueryEscape},
};

}  // namespace

const Function* FindFunction(std::string_view name) {
  auto it = std::lower_bound(k_functions.begin(), k_functions.end(), name,
                             [](const Function& f, std::string_view n) { return f.name < n; });
  return it != k_functions.end() && it->name == name ? &*it : nullptr;
}

Result<std::string> Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) pct = format.size();
    out.append(format.substr(i, pct - i));
    if (pct == format.size()) break;
    i = pct + 1;
    Spec directive;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        directive.minus = true;
      } else if (f == '0') {
        directive.zero = true;
      } else if (f == '+') {
        directive.plus = true;
      } else if (f == ' ') {
        directive.space = true;
      } else if (f == '#') {
        directive.sharp = true;
      } else {
        break;
      }
    }
    auto number = [&]() {
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = std::min(n * 10 + (format[i] - '0'), 1 << 20);
        ++i;
      }
      return n;
    };
    if (i < format.size() && (format[i] == '*' || format[i] == '[')) {
      return Error{std::string("printf: ") +
                   (format[i] == '*' ? "widths from arguments (*)" : "argument indexes ([n])") +
                   " are not supported"};
    }
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') directive.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && (format[i] == '*' || format[i] == '[')) {
        return Error{"printf: precisions from arguments are not supported"};
      }
      directive.precision = number();
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character, possibly more than one byte.
    uint32_t cp = 0;
    const size_t verbLen = std::max<size_t>(1, utf8Seq(format.substr(i), cp));
    const std::string_view verbText = format.substr(i, verbLen);
    i += verbLen;
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (verbLen != 1 || (verbText[0] == 'T' || verbText[0] == 'p' || verbText[0] == 'w')) {
      return Error{"printf: verb %" + std::string(verbText) + " is not supported"};
    }
    const char verb = verbText[0];
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& arg = args[next++];
    size_t start = out.size();
    auto fits = formatOne(out, verb, directive, arg);
    if (!fits) return Error{"printf: " + fits.error()};
    if (!*fits) {
      out.resize(start);
      appendBadVerb(out, verb, arg);
      continue;
    }
    bool numeric = arg.kind() == ValueKind::Int && verb != 'c' && verb != 'q' && verb != 'U';
    pad(out, start, directive, numeric);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      AppendValue(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace kilnyard::tpl
