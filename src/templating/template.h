// Public entry of the template engine. The language is the one operators know
// from Go's text/template; the engine is our own because no packaged C++
// engine speaks that language.
//
// What it understands: text copied as is; {{actions}} with "{{- " and " -}}"
// trimming the white space beside them; {{/* comments */}}; .Field chains,
// niladic methods, ., $ and variables ($x := ..., $x = ...); pipelines with
// "|" and parentheses; string (with escapes), raw string, char, integer,
// true/false/nil literals; {{if}} {{else if}} {{else}}, {{range}} (with
// {{else}}, "range $i, $e := ...", {{break}} and {{continue}}), {{with}}
// ({{else with}}), {{end}}; the functions and or not eq ne lt le gt ge len
// index slice print printf println html js urlquery pathescape shorttime (see
// funcs.h). Not supported: define/template/block, floating-point numbers,
// methods with arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "templating/value.h"
#include "util/result.h"

namespace kilnyard {

namespace tpl {
struct Tree;
}

// What Execute does to every value an action prints.
enum class Escape {
  None,  // printed as is: scripts
  Html,  // HTML-escaped (& < > " '), unless the action ends in the html function
};

// Bounds on one execution, so that a hostile template (nested ranges over
// the same list, say) ends with an error instead of running for ever.
struct ExecLimits {
  uint64_t maxSteps = 20'000'000;        // nodes visited
  size_t maxOutput = size_t{256} << 20;  // bytes written
};

// A parsed template: immutable, cheap to copy, safe to execute from several
// threads at once.
class Template {
 public:
  Template() = default;

  const std::string& name() const;

  // Render with `data` as dot and $, appending to `out`. On error, what was
  // written before it stays in `out`; the error reads
  // `template: NAME:LINE: executing "NAME" at <COMMAND>: message`.
  Status Execute(std::string& out, const Value& data, Escape mode = Escape::None,
                 const ExecLimits& limits = {}) const;

  // Render with the record `data` itself as dot and $, read in place.
  template <TemplateRecord T>
  Status Execute(std::string& out, const T& data, Escape mode = Escape::None,
                 const ExecLimits& limits = {}) const {
    return ExecuteRef(out, Ref{&RecordTypeOf(&data).desc(), &data}, mode, limits);
  }

  // Render with the object `data` refers to.
  Status ExecuteRef(std::string& out, Ref data, Escape mode = Escape::None,
                    const ExecLimits& limits = {}) const;

 private:
  friend Result<Template> ParseTemplate(std::string name, std::string_view text);
  explicit Template(std::shared_ptr<const tpl::Tree> tree) : m_tree(std::move(tree)) {}

  std::shared_ptr<const tpl::Tree> m_tree;
};

// Parse `text` as the template `name`. Errors read
// `template: NAME:LINE: message`, for example "template: install.sh:3:
// unclosed action".
Result<Template> ParseTemplate(std::string name, std::string_view text);

}  // namespace kilnyard
