// Built-in template functions; the formatting ones call printf.h.
#include "templating/funcs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "templating/printf.h"
#include "util/escape.h"
#include "util/utf8.h"

namespace kilnyard::tpl {

namespace {

using Args = std::span<const Value>;

constexpr char k_hexUpper[] = "0123456789ABCDEF";

Result<Value> fnPrint(Args args) { return Value(Sprint(args)); }

Result<Value> fnPrintln(Args args) { return Value(Sprintln(args)); }

Result<Value> fnPrintf(Args args) {
  // Nothing here tests for an empty span: args[0] relies on the caller keeping to the minArgs of 1
  // in k_functions.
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
  // No arguments, several arguments and a lone non-string all come here, so the escaper runs once
  // over the joined text and not once per argument.
  return Value(Escaper(Sprint(args, PointerStyle::Followed)));
}

Result<Value> fnJs(Args args) {
  std::string printed;
  bool single = args.size() == 1 && args[0].kind() == ValueKind::String;
  if (!single) printed = Sprint(args, PointerStyle::Followed);
  // The view points into the argument or into `printed`, so `printed` has to stay alive and
  // unchanged until the loop ends.
  std::string_view s = single ? std::string_view(args[0].str()) : printed;
  std::string out;
  // A lower bound only, since the loop never drops a byte and escapes are longer than what they
  // replace.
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
    // ASCII is not decoded and leaves cp at 0; the test below short-circuits before Invisible
    // would see that value. A result of 0 means the bytes do not decode.
    const size_t n = c < 0x80 ? 1 : DecodeUtf8(s.substr(i), cp);
    if (c < 0x80 || n == 0 || !Invisible(cp)) {
      // ASCII (DEL included), visible characters, and bytes of invalid
      // UTF-8 stay as they are.
      out.append(s.substr(i, std::max<size_t>(n, 1)));
      // The loop's own ++i adds the last step, so a three-byte character adds 2 here. The max
      // keeps an undecodable byte from moving i backwards.
      i += std::max<size_t>(n, 1) - 1;
      continue;
    }
    out += "\\u";
    // At least four digits, more when the code point needs them.
    const int digits = cp > 0xFFFFF ? 6 : cp > 0xFFFF ? 5 : 4;
    // Emits the highest digit first. 0x200B has four digits, so the shifts are 12, 8, 4, 0;
    // 0xE0001 has five and starts at shift 16.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out += k_hexUpper[(cp >> shift) & 0xF];
    i += n - 1;
  }
  return Value(std::move(out));
}

// A string is measured in bytes, so a two-byte UTF-8 character counts as 2. Nil falls to the
// default case and is an error, not 0.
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
  // Each key replaces `item` with the element it selects, so `index x "a" 2` looks up "a" and then
  // takes element 2 of the result. With no keys, x itself is returned.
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
        // Unlike in fnSlice, an index equal to the size is refused, because it names no element.
        if (i < 0 || i >= size) return Error{"index out of range: " + std::to_string(i)};
        if (item.kind() == ValueKind::List) {
          // The new Value is complete before the assignment replaces the item that holds the list.
          item = Value(item.list()[i]);
        } else {
          // The result is the byte as an Int from 0 to 255: index 1 of "abc" gives 98. Without the
          // unsigned cast, bytes from 0x80 up would turn negative where char is signed.
          item = Value(static_cast<int64_t>(static_cast<unsigned char>(item.str()[i])));
        }
        break;
      }
      case ValueKind::Map: {
        if (key.kind() != ValueKind::String) {
          return Error{"cannot index map with type " + TypeName(key)};
        }
        auto it = item.map().find(key.str());
        // A missing key gives nil and no error, but a further key applied to that nil fails in the
        // Nil case.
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

// slice x, slice x i, slice x i j and slice x i j k: x[:], x[i:], x[i:j] and
// x[i:j:k] of a string (in bytes) or a list.
Result<Value> fnSlice(Args args) {
  const Value& item = args[0];
  if (item.isNil()) return Error{"slice of untyped nil"};
  const size_t given = args.size() - 1;
  if (given > 3) return Error{"too many slice indexes: " + std::to_string(given)};
  int64_t size = 0;
  if (item.kind() == ValueKind::String) {
    if (given == 3) return Error{"cannot 3-index slice a string"};
    size = static_cast<int64_t>(item.str().size());
  } else if (item.kind() == ValueKind::List) {
    size = static_cast<int64_t>(item.list().size());
  } else {
    return Error{"can't slice item of type " + TypeName(item)};
  }
  // A list's capacity is its length: every index is within [0, size].
  int64_t idx[3] = {0, size, size};
  // Given indexes overwrite the defaults from the left. For "hello" with 1 and 3, idx becomes {1,
  // 3, 5} and the result is "el".
  for (size_t k = 0; k < given; ++k) {
    const Value& index = args[k + 1];
    if (index.isNil()) return Error{"cannot index slice/array with nil"};
    if (index.kind() != ValueKind::Int) {
      return Error{"cannot index slice/array with type " + TypeName(index)};
    }
    const int64_t x = index.integer();
    // An index equal to the size is allowed and can give an empty slice. This check also makes the
    // later casts to size_t lossless.
    if (x < 0 || x > size) return Error{"index out of range: " + std::to_string(x)};
    idx[k] = x;
  }
  // With up to two indexes only the pair (0, 1) is compared; a third adds the pair (1, 2).
  for (size_t k = 0; k + 1 < std::max<size_t>(given, 2); ++k) {
    if (idx[k] > idx[k + 1]) {
      return Error{"invalid slice index: " + std::to_string(idx[k]) + " > " +
                   std::to_string(idx[k + 1])};
    }
  }
  const auto from = static_cast<size_t>(idx[0]);
  const auto to = static_cast<size_t>(idx[1]);
  if (item.kind() == ValueKind::String) return Value(item.str().substr(from, to - from));
  // The third index has been checked by now but does not affect the result, which is a new list
  // built from the chosen range.
  const ValueList& list = item.list();
  return Value(ValueList(list.begin() + static_cast<std::ptrdiff_t>(from),
                         list.begin() + static_cast<std::ptrdiff_t>(to)));
}

Result<Value> fnNot(Args args) { return Value(!IsTrue(args[0])); }

bool comparable(ValueKind k) {
  return k == ValueKind::Nil || k == ValueKind::Bool || k == ValueKind::Int ||
         k == ValueKind::String || k == ValueKind::Time || k == ValueKind::Duration;
}

// The order of the tests decides the message: a list against an integer is reported as
// non-comparable, not as incompatible. After them both kinds are equal, so one switch on a's kind
// picks the right accessor for both.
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
    // Names the operand that has no order; when neither has one, that is a.
    return Error{"invalid type for comparison: " + TypeName(ordered(a.kind()) ? b : a)};
  }
  if (a.kind() != b.kind()) return Error{"incompatible types for comparison"};
  // Needs nothing but operator<, so one lambda serves all four ordered kinds.
  auto cmp = [](const auto& x, const auto& y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (a.kind()) {
    case ValueKind::Int:
      return cmp(a.integer(), b.integer());
    case ValueKind::String:
      return cmp(a.str(), b.str());
    case ValueKind::Time:
      return cmp(a.time(), b.time());
    // Only Duration is left here, as the checks above let through just the four ordered kinds.
    default:
      return cmp(a.duration(), b.duration());
  }
}

// Compares the first argument with each later one and stops at the first match: `eq 3 1 3` is
// true. Arguments after a match are not looked at, so they cannot raise an error.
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

// Test is a template parameter, so each instance is a plain function that fits Function::call. For
// `ge 2 2`, order gives 0 and isGe(0) is true.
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
  // Nil is tested before the kind check, which would otherwise turn an absent time into an error.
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
    Function{"slice", K::Plain, 1, -1, false, fnSlice},
    Function{"urlquery", K::Plain, 0, -1, false, escaped<QueryEscape>, N::QueryEscape},
};

}  // namespace

// lower_bound gives the first name not less than `name`, so equality must still be tested: "prin"
// lands on "print" and is refused. An entry placed out of order in k_functions could become
// impossible to find. The returned pointer refers to a static table and stays valid.
const Function* FindFunction(std::string_view name) {
  auto it = std::lower_bound(k_functions.begin(), k_functions.end(), name,
                             [](const Function& f, std::string_view n) { return f.name < n; });
  return it != k_functions.end() && it->name == name ? &*it : nullptr;
}

}  // namespace kilnyard::tpl
