// The functions templates can call: html, urlquery, js, pathescape, print,
// printf, println, len, index, slice, eq, ne, lt, le, gt, ge, and, or, not,
// shorttime.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "templating/value.h"
#include "util/result.h"

namespace kilnyard::tpl {

struct Function {
  enum class Kind { Plain, And, Or };
  // Functions that the executor runs on values in place when they are the
  // whole of a printing action ({{shorttime .T}}, {{pathescape .Slug}}) or
  // that need no copy of their operand (len, index).
  enum class Native : uint8_t { None, Html, Index, Len, PathEscape, Print, QueryEscape, ShortTime };
  std::string_view name;
  Kind kind = Kind::Plain;
  int minArgs = 0;
  int maxArgs = -1;  // -1: any number
  // Output is already HTML-escaped (or holds nothing that needs escaping).
  bool htmlSafe = false;
  // Plain functions only; and/or are evaluated lazily by the executor.
  Result<Value> (*call)(std::span<const Value> args) = nullptr;
  Native native = Native::None;
};

// The function called `name`, or null.
const Function* FindFunction(std::string_view name);

}  // namespace kilnyard::tpl
