// The formatter behind print, println and printf: Go's fmt.Sprint,
// fmt.Sprintln and fmt.Sprintf over template values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "templating/value.h"
#include "util/result.h"

namespace kilnyard::tpl {

// How an operand that is a record reached through a pointer (a shared_ptr or
// an optional) prints: "&{...}" as print and println show it, or "{...}" as
// the escaping functions show it (they follow pointers first).
enum class PointerStyle { Ampersand, Followed };

// Go's fmt.Sprint: operands as %v, a space between two when neither is a
// string.
std::string Sprint(std::span<const Value> args, PointerStyle pointers = PointerStyle::Ampersand);

// Go's fmt.Sprintln: operands as %v, spaces between them, a newline after.
std::string Sprintln(std::span<const Value> args);

// Go's fmt.Sprintf for the verbs %v %s %d %b %o %O %x %X %q %t %c %U and %%,
// with the flags "-", "0", "+", " " and "#", a width and a precision, each
// possibly taken from the arguments ("*"). Lists, maps and records apply
// the verb to each element; %+v names record fields. Verbs that Go has and
// this does not (%T, %p, %#v, argument indexes...) are an error rather than
// a different output.
Result<std::string> Sprintf(std::string_view format, std::span<const Value> args);

// Whether `cp` does not show or ends a line: C1 controls, spaces other than
// the ASCII one, line and paragraph separators, format characters, private
// use and noncharacters. Code points unassigned today count as visible.
bool Invisible(uint32_t cp);

}  // namespace kilnyard::tpl
