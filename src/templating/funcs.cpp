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

// Go's strconv.Quote for `s`, or the single-quoted form of one rune.
void appendQuoted(std::string& out, std::string_view s, char quote) {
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
    } else if (cp >= 0x80 && cp < 0xA0) {
      out += "\\u00";
      out += k_hexLower[cp >> 4];
      out += k_hexLower[cp & 0xF];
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
  int width = -1;
  int precision = -1;
};

// Format one operand; false when the verb does not fit it.
bool formatOne(std::string& out, char verb, const Spec& directive, const Value& v) {
  switch (verb) {
    case 'v':
      AppendValue(out, v);
      return true;
    case 's':
      if (v.kind() == ValueKind::List) {
        out += '[';
        for (size_t i = 0; i < v.list().size(); ++i) {
          if (i > 0) out += ' ';
          if (!formatOne(out, 's', Spec{}, v.list()[i])) appendBadVerb(out, 's', v.list()[i]);
        }
        out += ']';
        return true;
      }
      if (v.kind() == ValueKind::String || v.kind() == ValueKind::Time ||
          v.kind() == ValueKind::Duration) {
        std::string s = ToString(v);
        if (directive.precision >= 0) {
          // Precision counts characters, not bytes.
          size_t i = 0;
          for (int k = 0; k < directive.precision && i < s.size(); ++k) {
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
      if (v.kind() != ValueKind::Int) return false;
      if (directive.plus && v.integer() >= 0) out += '+';
      out += std::to_string(v.integer());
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
        appendQuoted(out, rune, '\'');
        return true;
      }
      if (v.kind() == ValueKind::String || v.kind() == ValueKind::Time ||
          v.kind() == ValueKind::Duration) {
        appendQuoted(out, ToString(v), '"');
        return true;
      }
      return false;
    case 'c':
      if (v.kind() != ValueKind::Int) return false;
      AppendUtf8(out, v.integer() < 0 || v.integer() > 0x10FFFF
                          ? 0xFFFD
                          : static_cast<uint32_t>(v.integer()));
      return true;
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? k_hexLower : k_hexUpper;
      if (v.kind() == ValueKind::Int) {
        int64_t i = v.integer();
        if (i < 0) out += '-';
        appendHex(out, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i), digits);
        return true;
      }
      if (v.kind() == ValueKind::String) {
        for (unsigned char c : v.str()) {
          out += digits[c >> 4];
          out += digits[c & 0xF];
        }
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

void pad(std::string& out, size_t start, const Spec& directive, bool numeric) {
  size_t len = out.size() - start;
  if (directive.width < 0 || len >= static_cast<size_t>(directive.width)) return;
  size_t fill = directive.width - len;
  if (directive.minus) {
    out.append(fill, ' ');
  } else if (directive.zero && numeric) {
    // Zeros go after the sign.
    size_t at = start + (len > 0 && (out[start] == '-' || out[start] == '+') ? 1 : 0);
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
  return Value(Sprintf(args[0].str(), args.subspan(1)));
}

// `escape` applied to the arguments printed as by print, without copying a
// single string argument first.
template <std::string (*Escaper)(std::string_view)>
Result<Value> escaped(Args args) {
  if (args.size() == 1 && args[0].kind() == ValueKind::String) return Value(Escaper(args[0].str()));
  return Value(Escaper(sprint(args)));
}

Result<Value> fnJs(Args args) {
  std::string printed;
  bool single = args.size() == 1 && args[0].kind() == ValueKind::String;
  if (!single) printed = sprint(args);
  std::string_view s = single ? std::string_view(args[0].str()) : printed;
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += k_hexUpper[c >> 4];
          out += k_hexUpper[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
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
  if (!comparable(a.kind())) return Error{"non-comparable type " + TypeName(a)};
  if (!comparable(b.kind())) return Error{"non-comparable type " + TypeName(b)};
  if (a.isNil() || b.isNil()) return a.isNil() && b.isNil();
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

std::string Sprintf(std::string_view format, std::span<const Value> args) {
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
      } else if (f != ' ' && f != '#') {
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
    if (i < format.size() && format[i] >= '0' && format[i] <= '9') directive.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      directive.precision = number();
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& arg = args[next++];
    size_t start = out.size();
    if (!formatOne(out, verb, directive, arg)) {
      out.resize(start);
      appendBadVerb(out, verb, arg);
      continue;
    }
    bool numeric = arg.kind() == ValueKind::Int && verb != 'c' && verb != 'q';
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
