// The fmt engine of the template functions: Sprint, Sprintln, Sprintf.
#include "templating/printf.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "util/escape.h"
#include "util/utf8.h"

namespace kilnyard::tpl {

namespace {

using Args = std::span<const Value>;

// Both digit tables are indexed by a value from 0 to 15. formatInt also takes its binary, octal
// and decimal digits from the lower-case one, since the first ten entries are the same.
constexpr char k_hexUpper[] = "0123456789ABCDEF";
constexpr char k_hexLower[] = "0123456789abcdef";

// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool isPrint(uint32_t cp) { return cp < 0x80 ? cp >= 0x20 && cp < 0x7F : !Invisible(cp); }

// The kind is tested first so that record() is asked only of a value that holds a record.
bool isPointerRecord(const Value& v) { return v.kind() == ValueKind::Record && v.record().pointer; }

void appendHex(std::string& out, uint64_t v, const char* digits) {
  // Sixteen digits are enough for 64 bits at four bits a digit. The digits come out lowest first
  // and are then copied in reverse; the do-while makes zero print as "0" rather than as nothing.
  char buf[16];
  int n = 0;
  do {
    buf[n++] = digits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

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
    // Zero means that no valid sequence starts here. That case must be handled before `i` advances
    // by `n`, or the loop would stay on the same byte for ever.
    const size_t n = DecodeUtf8(s.substr(i), cp);
    if (n == 0) {
      // A byte that starts no valid sequence is escaped on its own.
      const auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += k_hexLower[c >> 4];
      out += k_hexLower[c & 0xF];
      ++i;
      continue;
    }
    i += n;
    // The active quote and the backslash are printable, so they have to be caught before the
    // isPrint test below would copy them bare. The other kind of quote needs no escape: a ' inside
    // "..." passes through.
    if (cp == static_cast<uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
      continue;
    }
    if (ascii ? cp < 0x80 && isPrint(cp) : isPrint(cp)) {
      out.append(s.substr(i - n, n));
      continue;
    }
    // Each `continue` here moves the outer while loop on to the next character; only the default
    // case leaves the switch and reaches the numeric escapes.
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
      default:
        break;
    }
    // Control characters without a short escape take two hex digits, as in \x01 or \x7f.
    if (cp < 0x20 || cp == 0x7F) {
      out += "\\x";
      out += k_hexLower[cp >> 4];
      out += k_hexLower[cp & 0xF];
    } else {
      appendUnicodeEscape(out, cp);
    }
  }
  out += quote;
}

// %!verb(type=value), Go's report of a verb that does not fit its operand.
void appendBadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  // A nil prints without the type= part, so %d of nil gives %!d(<nil>).
  if (v.isNil()) {
    out += "<nil>";
  } else {
    out += TypeName(v);
    out += '=';
    AppendValue(out, v);
  }
  out += ')';
}

// What stands between the % and the verb. Sprintf fills a fresh one for each directive, and
// printValue hands the same one down to all elements of a container.
struct Directive {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool sharp = false;
  bool plusV = false;  // %+v: record fields with their names
  // -1 means not given. For the precision this differs from 0, which is a real request: %.0s
  // prints no characters, %s prints them all.
  int width = -1;
  int precision = -1;
};

// Times and durations count as strings for %s, %q, %x and %X, which work on their ToString text.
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
    const size_t n = DecodeUtf8(s.substr(i), cp);
    // Text with an invalid byte would need a \x escape, which a backquoted string cannot carry.
    if (n == 0) return false;
    // The tab is the one control character allowed through; a newline is refused, so such a string
    // falls back to the escaped form.
    if ((cp < 0x20 && cp != '\t') || cp == '`' || cp == 0x7F || cp == 0xFEFF) return false;
    i += n;
  }
  return true;
}

// Characters in `s`, an invalid byte counting as one.
size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    uint32_t cp = 0;
    // The minimum of one byte keeps the loop moving when DecodeUtf8 returns 0.
    i += std::max<size_t>(1, DecodeUtf8(s.substr(i), cp));
  }
  return count;
}

// An integer in `base` with the sign, prefix and minimum digits the flags
// ask for.
void formatInt(std::string& out, char verb, const Directive& directive, int64_t i) {
  const bool negative = i < 0;
  // The negation is done in unsigned arithmetic because the smallest int64_t has no positive
  // counterpart and negating it as signed would overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  if (negative) {
    out += '-';
  } else if (directive.plus) {
    out += '+';
  } else if (directive.space) {
    out += ' ';
  }
  // The output is built in order: sign, base prefix, padding zeros, digits. pad relies on this
  // order to find where its own zeros belong.
  const int base = verb == 'b'                  ? 2
                   : verb == 'o' || verb == 'O' ? 8
                   : verb == 'x' || verb == 'X' ? 16
                                                : 10;
  if (verb == 'O') {
    out += "0o";
  } else if (directive.sharp) {
    if (verb == 'b') out += "0b";
    if (verb == 'x') out += "0x";
    if (verb == 'X') out += "0X";
  }
  const char* digits = verb == 'X' ? k_hexUpper : k_hexLower;
  // Base 2 needs at most 64 digits. Zeros asked for by a precision go straight to `out`, so a
  // large precision cannot overrun this buffer.
  char buf[72];
  int n = 0;
  do {
    buf[n++] = digits[u % base];
    u /= base;
  } while (u != 0);
  // %.0d of zero prints no digits at all.
  if (directive.precision == 0 && i == 0) n = 0;
  // For %.5d of -42, n is 2 and want is 5, so three zeros follow the sign: -00042. For %#o of 8
  // the digits are "10" and want is raised from 2 to 3, which gives 010.
  int want = std::max(n, directive.precision);
  // The octal prefix is a leading zero, unless the digits start with one.
  if (verb == 'o' && directive.sharp && (n == 0 || buf[n - 1] != '0') && want == n) ++want;
  out.append(static_cast<size_t>(want - n), '0');
  while (n > 0) out += buf[--n];
}

// Format one operand that is neither a list, a map nor a record. False when
// the verb does not fit it (Go then prints %!verb(type=value)); an error for
// what this formatter does not support.
Result<bool> formatScalar(std::string& out, char verb, const Directive& directive, const Value& v) {
  // The three results differ for the caller: true means that the text was written, false becomes a
  // %!verb(...) report inside the output, and an error makes the whole Sprintf call fail.
  switch (verb) {
    case 'v':
      if (directive.sharp) return Error{"the # flag of %v is not supported"};
      AppendValue(out, v);
      return true;
    case 's':
      if (v.isNil()) {
        out += "<nil>";
        return true;
      }
      if (isStringLike(v)) {
        std::string s = ToString(v);
        if (directive.precision >= 0) {
          // Precision counts characters, not bytes.
          size_t i = 0;
          // The cut falls on a character boundary: %.2s of "héy" advances `i` to 1 and then to 3,
          // and keeps "hé" whole.
          for (int k = 0; k < directive.precision && i < s.size(); ++k) {
            uint32_t cp = 0;
            i += std::max<size_t>(1, DecodeUtf8(std::string_view(s).substr(i), cp));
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
        formatInt(out, verb, directive, v.duration().count());
        return true;
      }
      if (v.kind() != ValueKind::Int) return false;
      formatInt(out, verb, directive, v.integer());
      return true;
    case 't':
      if (v.kind() != ValueKind::Bool) return false;
      out += v.boolean() ? "true" : "false";
      return true;
    case 'q':
      if (v.kind() == ValueKind::Int) {
        std::string rune;
        const int64_t i = v.integer();
        // Negative numbers, surrogates and values above 0x10FFFF are not characters, so U+FFFD is
        // quoted in their place. The check is made on the 64-bit value, before the cast could cut
        // it down to a valid-looking one.
        const bool valid = i >= 0 && i <= 0x10FFFF && !(i >= 0xD800 && i < 0xE000);
        AppendUtf8(rune, valid ? static_cast<uint32_t>(i) : 0xFFFD);
        if (directive.sharp && rune != "'" && canBackquote(rune)) {
          out += '\'';
          out += rune;
          out += '\'';
        } else {
          appendQuoted(out, rune, '\'', directive.plus);
        }
        return true;
      }
      if (isStringLike(v)) {
        const std::string s = ToString(v);
        // The # flag asks for backquotes, but text that cannot stand between them unchanged is
        // still written in the escaped, double-quoted form.
        if (directive.sharp && canBackquote(s)) {
          out += '`';
          out += s;
          out += '`';
        } else {
          appendQuoted(out, s, '"', directive.plus);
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
      // `out` may already hold earlier text, so the digits are measured from here. For 0x41 they
      // are "41", and two zeros are inserted to make U+0041. A negative number shows as its 64-bit
      // two's complement.
      const size_t at = out.size();
      appendHex(out, u, k_hexUpper);
      if (out.size() - at < 4) out.insert(at, 4 - (out.size() - at), '0');
      if (directive.sharp && i >= 0 && i <= 0x10FFFF && isPrint(static_cast<uint32_t>(i))) {
        out += " '";
        AppendUtf8(out, static_cast<uint32_t>(i));
        out += '\'';
      }
      return true;
    }
    case 'x':
    case 'X': {
      const char* digits = verb == 'x' ? k_hexLower : k_hexUpper;
      // Integers go to formatInt, where the precision is a minimum number of digits; for the
      // string-like kinds below it is a maximum number of input bytes.
      if (v.kind() == ValueKind::Int) {
        formatInt(out, verb, directive, v.integer());
        return true;
      }
      if (isStringLike(v)) {
        std::string s = ToString(v);
        // Precision limits the bytes of input.
        if (directive.precision >= 0 && static_cast<size_t>(directive.precision) < s.size()) {
          s.resize(static_cast<size_t>(directive.precision));
        }
        for (size_t i = 0; i < s.size(); ++i) {
          const auto c = static_cast<unsigned char>(s[i]);
          // With the space flag the bytes are separated and # prefixes each of them; without it #
          // writes one prefix in front. For "hi", %#x gives 0x6869 and %# x gives 0x68 0x69.
          if (directive.space && i > 0) out += ' ';
          if (directive.sharp && (directive.space || i == 0)) out += verb == 'x' ? "0x" : "0X";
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
      // An unknown verb is an error rather than a mismatch, so it ends the formatting instead of
      // leaving a report in the text.
      return Error{std::string("verb %") + verb + " is not supported"};
  }
}

// Pad what was written from `start` to the width, counting characters.
void pad(std::string& out, size_t start, const Directive& directive, bool numeric) {
  // A width is a minimum: text that is already as long or longer is left whole.
  if (directive.width < 0) return;
  const size_t len = runeCount(std::string_view(out).substr(start));
  if (len >= static_cast<size_t>(directive.width)) return;
  const size_t fill = static_cast<size_t>(directive.width) - len;
  // Tested first, so "-" wins over "0": zeros on the right would change the number that is read.
  if (directive.minus) {
    // The fill goes at the end, as for %-5d of 42, which gives "42" and three spaces.
    out.append(fill, ' ');
  } else if (directive.zero && numeric && directive.precision < 0) {
    // Zeros go after the sign and the base prefix.
    size_t at = start;
    // For %06d of -42 the text has three characters, so three zeros are needed. Inserting them
    // after the sign gives -00042; inserting them at `start` would give 000-42.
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

// Go's printValue: containers apply the verb (and the width) to each
// element; a record reached through a pointer shows "&" at the top only.
Status printValue(std::string& out, char verb, const Directive& directive, const Value& v,
                  int depth) {
  // Containers write only their own brackets and separators and recurse for the contents; padding
  // happens in the default branch, per element. So %3d of the list 1, 2 gives [  1   2], and the
  // list as a whole is not padded.
  switch (v.kind()) {
    case ValueKind::List: {
      out += '[';
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i > 0) out += ' ';
        if (Status st = printValue(out, verb, directive, v.list()[i], depth + 1); !st) return st;
      }
      out += ']';
      return Ok();
    }
    case ValueKind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [key, elem] : v.map()) {
        if (!first) out += ' ';
        first = false;
        // The key is formatted with the same verb as the element, so a verb that suits only one of
        // them leaves a mismatch report for the other.
        if (Status st = printValue(out, verb, directive, Value(key), depth + 1); !st) return st;
        out += ':';
        if (Status st = printValue(out, verb, directive, elem, depth + 1); !st) return st;
      }
      out += ']';
      return Ok();
    }
    case ValueKind::Record: {
      const RecordRef& rec = v.record();
      // `depth` is 0 only for the operand itself, so a pointer record inside a list, map or other
      // record prints without the "&".
      if (depth == 0 && rec.pointer) out += '&';
      out += '{';
      bool first = true;
      for (const RecordType::Member& m : rec.type->members()) {
        // Methods are skipped before the separator is written; otherwise they would leave stray
        // spaces between the fields.
        if (m.method) continue;
        if (!first) out += ' ';
        first = false;
        if (directive.plusV) {
          out += m.name;
          out += ':';
        }
        if (Status st = printValue(out, verb, directive, m.get(rec.ptr), depth + 1); !st) return st;
      }
      out += '}';
      return Ok();
    }
    default: {
      const size_t start = out.size();
      auto fits = formatScalar(out, verb, directive, v);
      // An error is passed up through all levels of the recursion, while a mismatch is reported
      // for this one value and its neighbours are still formatted.
      if (!fits) return Error{fits.error()};
      if (!*fits) {
        // Anything written for this operand is dropped before the report takes its place. The
        // report returns before pad, so the width does not apply to it.
        out.resize(start);
        appendBadVerb(out, verb, v);
        return Ok();
      }
      // %c, %q and %U turn an integer into a character or a label, so the zero flag must not put
      // digits in front of it; they are padded with spaces.
      const bool numeric = v.kind() == ValueKind::Int && verb != 'c' && verb != 'q' && verb != 'U';
      pad(out, start, directive, numeric);
      return Ok();
    }
  }
}

}  // namespace

// The ASCII range is not covered by the table, which starts at 0x80; isPrint decides on ASCII by
// itself and asks here only for the rest.
bool Invisible(uint32_t cp) {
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
  // The mask drops the plane number and the lowest bit, so one test catches the last two code
  // points of every plane: 0x1FFFE and 0x1FFFF both reduce to 0xFFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE and U+xFFFF of every plane
  // Both ends of a range are included, and a single code point is written as a range with equal
  // ends.
  for (const Range& r : k_ranges) {
    if (cp >= r.lo && cp <= r.hi) return true;
  }
  return false;
}

std::string Sprint(Args args, PointerStyle pointers) {
  // A lone string is the result as it stands.
  if (args.size() == 1 && args[0].kind() == ValueKind::String) return args[0].str();
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Both neighbours must be something other than strings to get a space: 1, 2, "a", 3 gives "1
    // 2a3".
    if (i > 0 && args[i].kind() != ValueKind::String && args[i - 1].kind() != ValueKind::String) {
      out += ' ';
    }
    // The mark is added here for top-level operands only, and the Followed style leaves it out.
    if (pointers == PointerStyle::Ampersand && isPointerRecord(args[i])) out += '&';
    AppendValue(out, args[i]);
  }
  return out;
}

std::string Sprintln(Args args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Unlike in Sprint, strings are separated by spaces too.
    if (i > 0) out += ' ';
    if (isPointerRecord(args[i])) out += '&';
    AppendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

// Each pass of the main loop copies the plain text up to the next %, reads flags, width, precision
// and verb in that order, and lets printValue format one argument. `i` is the position in the
// format and `next` the first unused argument; "*" and verbs draw on the same sequence, so %*d
// takes the width first and then the number. Bad arguments are reported within the output, while
// unsupported syntax returns an error and discards the text built so far.
Result<std::string> Sprintf(std::string_view format, Args args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  // A width or precision taken from the next argument: an int within a
  // million, or nothing (the argument is used up all the same when there).
  auto intArg = [&](int& value) {
    // With no argument left nothing is consumed; an argument of the wrong kind or size is
    // consumed, so the verb after it still gets the next one.
    if (next >= args.size()) return false;
    const Value& a = args[next++];
    if (a.kind() != ValueKind::Int || a.integer() > 1'000'000 || a.integer() < -1'000'000) {
      return false;
    }
    value = static_cast<int>(a.integer());
    return true;
  };
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    // Without a further %, the rest of the format is plain text: it is copied below and the loop
    // ends.
    if (pct == std::string_view::npos) pct = format.size();
    out.append(format.substr(i, pct - i));
    if (pct == format.size()) break;
    i = pct + 1;
    Directive directive;
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so %05d
    // reads as zero padding with width 5.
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
        // Clamping at every digit keeps `n * 10` well within int however long the run of digits
        // is.
        n = std::min(n * 10 + (format[i] - '0'), 1 << 20);
        ++i;
      }
      return n;
    };
    if (i < format.size() && format[i] == '[') {
      return Error{"printf: argument indexes ([n]) are not supported"};
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      int width = 0;
      if (!intArg(width)) {
        // The report is written and the directive goes on without a width, so its verb still
        // formats its own argument.
        out += "%!(BADWIDTH)";
      } else if (width < 0) {
        // A negative width pads on the right.
        directive.width = -width;
        directive.minus = true;
      } else {
        directive.width = width;
      }
    } else if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      directive.width = number();
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '[') {
        return Error{"printf: argument indexes ([n]) are not supported"};
      }
      if (i < format.size() && format[i] == '*') {
        ++i;
        int precision = 0;
        if (!intArg(precision) || precision < 0) {
          out += "%!(BADPREC)";
        } else {
          directive.precision = precision;
        }
      } else {
        // A "." with no digits after it gives 0, so %.d means the same as %.0d.
        directive.precision = number();
      }
    }
    if (i >= format.size()) {
      // The format ended inside a directive. Leaving the loop still passes through the check for
      // unused arguments below.
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character, possibly more than one byte.
    uint32_t cp = 0;
    // An invalid byte decodes to length 0 and is taken as a verb of one byte, so that `i` still
    // moves on.
    const size_t verbLen = std::max<size_t>(1, DecodeUtf8(format.substr(i), cp));
    const std::string_view verbText = format.substr(i, verbLen);
    i += verbLen;
    // %% is settled before the arguments are looked at, so it uses none up for its verb.
    if (verbText == "%") {
      out += '%';
      continue;
    }
    // These are refused here, before an argument is taken, and so fail even when no argument is
    // left. A verb longer than one byte would not fit in the char that is passed down.
    if (verbLen != 1 || (verbText[0] == 'T' || verbText[0] == 'p' || verbText[0] == 'w')) {
      return Error{"printf: verb %" + std::string(verbText) + " is not supported"};
    }
    const char verb = verbText[0];
    if (verb == 'v') {
      // %+v names record fields and puts no sign before numbers.
      directive.plusV = directive.plus;
      directive.plus = false;
    }
    // A directive without an argument leaves a note and the loop goes on, so the text after it is
    // still written.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    if (Status st = printValue(out, verb, directive, args[next++], 0); !st) {
      return Error{"printf: " + st.error()};
    }
  }
  // Arguments that no directive used are listed with their types at the end: a format of "%d"
  // given two arguments formats the first and reports the second.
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
