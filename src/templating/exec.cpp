// Execution of parsed templates: walks the tree with dot and the variables,
// evaluates pipelines and writes the output.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "templating/parse.h"
#include "templating/template.h"
#include "util/escape.h"

namespace kilnyard {

namespace {

using namespace tpl;

class Exec {
 public:
  Exec(const Tree& tree, std::string& out, Escape mode, const ExecLimits& limits)
      : m_tree(tree), m_out(out), m_mode(mode), m_limits(limits), m_outputStart(out.size()) {}

  Status Run(const Value& data) {
    m_vars.push_back(Var{"$", data});
    return walk(m_tree.root, data);
  }

 private:
  struct Var {
    std::string_view name;
    Value value;
  };

  Error fail(const Command& cmd, const std::string& msg) const {
    return Error{"template: " + m_tree.name + ":" + std::to_string(cmd.line) + ": executing \"" +
                 m_tree.name + "\" at <" + cmd.text + ">: " + msg};
  }

  Error failAt(int line, const std::string& msg) const {
    return Error{"template: " + m_tree.name + ":" + std::to_string(line) + ": executing \"" +
                 m_tree.name + "\": " + msg};
  }

  Status walk(const std::vector<Node>& list, const Value& dot) {
    size_t mark = m_vars.size();
    for (const Node& node : list) {
      Status st = walkNode(node, dot);
      if (!st) return st;
    }
    m_vars.resize(mark);
    return Ok();
  }

  Status step(int line) {
    if (++m_steps > m_limits.maxSteps) return failAt(line, "too many steps");
    if (m_out.size() - m_outputStart > m_limits.maxOutput) return failAt(line, "output too large");
    return Ok();
  }

  Status walkNode(const Node& node, const Value& dot) {
    if (Status st = step(node.line); !st) return st;
    switch (node.kind) {
      case NodeKind::Text:
        m_out += node.text;
        return Ok();
      case NodeKind::Action: {
        auto v = evalPipeline(*node.pipe, dot, true);
        if (!v) return Error{v.error()};
        if (node.pipe->decl.empty()) print(*v, node.pipe->htmlSafe);
        return Ok();
      }
      case NodeKind::If:
      case NodeKind::With: {
        size_t mark = m_vars.size();
        auto v = evalPipeline(*node.pipe, dot, true);
        if (!v) return Error{v.error()};
        Status st;
        if (IsTrue(*v)) {
          st = walk(node.list, node.kind == NodeKind::With ? *v : dot);
        } else {
          st = walk(node.elseList, dot);
        }
        m_vars.resize(mark);
        return st;
      }
      case NodeKind::Range:
        return walkRange(node, dot);
    }
    return Ok();
  }

  Status walkRange(const Node& node, const Value& dot) {
    const Pipeline& pipe = *node.pipe;
    auto v = evalPipeline(pipe, dot, false);
    if (!v) return Error{v.error()};
    const Value& val = *v;
    auto once = [&](const Value& key, const Value& elem) -> Status {
      size_t mark = m_vars.size();
      if (!pipe.decl.empty()) {
        const Value& first = pipe.decl.size() == 1 ? elem : key;
        Status st = bind(pipe, pipe.decl[0], first);
        if (st && pipe.decl.size() == 2) st = bind(pipe, pipe.decl[1], elem);
        if (!st) return st;
      }
      Status st = walk(node.list, elem);
      m_vars.resize(mark);
      return st;
    };
    switch (val.kind()) {
      case ValueKind::List: {
        const ValueList& list = val.list();
        if (list.empty()) break;
        reserve(list.size() * node.sizeHint);
        for (size_t i = 0; i < list.size(); ++i) {
          Status st = once(Value(static_cast<int64_t>(i)), list[i]);
          if (!st) return st;
        }
        return Ok();
      }
      case ValueKind::Map: {
        if (val.map().empty()) break;
        for (const auto& [key, elem] : val.map()) {
          Status st = once(Value(key), elem);
          if (!st) return st;
        }
        return Ok();
      }
      case ValueKind::Nil:
        break;
      default:
        return fail(pipe.cmds.back(), "range can't iterate over " + ToString(val));
    }
    return walk(node.elseList, dot);
  }

  // Make room for `more` bytes, still growing at least geometrically so that
  // repeated small reservations stay linear.
  void reserve(size_t more) {
    size_t need = m_out.size() + std::min(more, m_limits.maxOutput);
    if (need > m_out.capacity()) m_out.reserve(std::max(need, 2 * m_out.capacity()));
  }

  // Declare `name` with `value`, or assign it for "=" pipelines.
  Status bind(const Pipeline& pipe, const std::string& name, const Value& value) {
    if (!pipe.assign) {
      m_vars.push_back(Var{name, value});
      return Ok();
    }
    Var* var = findVar(name);
    if (!var) return fail(pipe.cmds.front(), "undefined variable: " + name);
    var->value = value;
    return Ok();
  }

  Var* findVar(std::string_view name) {
    for (size_t i = m_vars.size(); i-- > 0;) {
      if (m_vars[i].name == name) return &m_vars[i];
    }
    return nullptr;
  }

  void print(const Value& v, bool htmlSafe) {
    bool escape = m_mode == Escape::Html && !htmlSafe;
    if (v.kind() == ValueKind::String) {
      if (escape) {
        AppendHtmlEscaped(m_out, v.str());
      } else {
        m_out += v.str();
      }
    } else if (escape) {
      AppendHtmlEscaped(m_out, ToString(v));
    } else {
      AppendValue(m_out, v);
    }
  }

  Result<Value> evalPipeline(const Pipeline& pipe, const Value& dot, bool declare) {
    Value result;
    bool piped = false;
    for (const Command& cmd : pipe.cmds) {
      auto v = evalCommand(cmd, dot, piped ? &result : nullptr);
      if (!v) return v;
      result = std::move(*v);
      piped = true;
    }
    if (declare) {
      for (const std::string& name : pipe.decl) {
        Status st = bind(pipe, name, result);
        if (!st) return Error{st.error()};
      }
    }
    return result;
  }

  // Arguments a command passes to its first word: the rest of its words and
  // the value piped in.
  static size_t argCount(const Command& cmd, const Value* final) {
    return cmd.args.size() - 1 + (final ? 1 : 0);
  }

  Result<Value> evalCommand(const Command& cmd, const Value& dot, const Value* final) {
    const Arg& first = cmd.args[0];
    size_t nargs = argCount(cmd, final);
    switch (first.kind) {
      case ArgKind::Function:
        return call(cmd, *first.func, dot, cmd.args.size() - 1, final);
      case ArgKind::Field:
        return evalFields(cmd, dot, first.fields, nargs);
      case ArgKind::Variable:
      case ArgKind::Pipe: {
        auto base = evalTerm(cmd, first, dot);
        if (!base) return base;
        if (first.fields.empty()) {
          if (nargs > 0) return fail(cmd, "can't give argument to non-function " + cmd.text);
          return base;
        }
        return evalFields(cmd, *base, first.fields, nargs);
      }
      case ArgKind::Dot:
      case ArgKind::Literal:
        if (nargs > 0) return fail(cmd, "can't give argument to non-function " + cmd.text);
        return first.kind == ArgKind::Dot ? dot : first.literal;
    }
    return Value();
  }

  // The value of a variable or a parenthesised pipeline, before its chain.
  Result<Value> evalTerm(const Command& cmd, const Arg& arg, const Value& dot) {
    if (arg.kind == ArgKind::Pipe) return evalPipeline(*arg.pipe, dot, true);
    Var* var = findVar(arg.variable);
    if (!var) return fail(cmd, "undefined variable: " + arg.variable);
    return var->value;
  }

  // Follow `fields` from `receiver`; the last one is given `nargs` arguments.
  Result<Value> evalFields(const Command& cmd, const Value& receiver,
                           const std::vector<FieldName>& fields, size_t nargs) {
    Value cur = receiver;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string& name = fields[i].name;
      size_t given = i + 1 == fields.size() ? nargs : 0;
      switch (cur.kind()) {
        case ValueKind::Record: {
          const RecordRef& rec = cur.record();
          const RecordType::Member* m = rec.type->Find(name, fields[i].hash);
          if (!m) {
            return fail(cmd, "can't evaluate field " + name + " in type " + rec.type->name());
          }
          if (given > 0) {
            if (m->method) {
              return fail(cmd, "wrong number of args for " + name + ": want 0 got " +
                                   std::to_string(given));
            }
            return fail(cmd, name + " is not a method but has arguments");
          }
          cur = m->get(rec.ptr);
          break;
        }
        case ValueKind::Map: {
          if (given > 0) return fail(cmd, name + " is not a method but has arguments");
          auto it = cur.map().find(name);
          cur = it == cur.map().end() ? Value() : Value(it->second);
          break;
        }
        case ValueKind::Nil:
          return fail(cmd, "nil pointer evaluating field " + name);
        default:
          return fail(cmd, "can't evaluate field " + name + " in type " + TypeName(cur));
      }
    }
    return cur;
  }

  // An operand in argument position.
  Result<Value> evalArg(const Command& cmd, const Arg& arg, const Value& dot) {
    switch (arg.kind) {
      case ArgKind::Field:
        return evalFields(cmd, dot, arg.fields, 0);
      case ArgKind::Variable:
      case ArgKind::Pipe: {
        auto base = evalTerm(cmd, arg, dot);
        if (!base || arg.fields.empty()) return base;
        return evalFields(cmd, *base, arg.fields, 0);
      }
      case ArgKind::Dot:
        return dot;
      case ArgKind::Literal:
        return arg.literal;
      case ArgKind::Function: {
        // A function name as an argument is called without arguments.
        Command bare;
        bare.text = std::string(arg.func->name);
        bare.line = cmd.line;
        return call(bare, *arg.func, dot, 0, nullptr);
      }
    }
    return Value();
  }

  // Call `fn` with the `given` words after cmd.args[0] and then `final`.
  Result<Value> call(const Command& cmd, const Function& fn, const Value& dot, size_t given,
                     const Value* final) {
    size_t n = given + (final ? 1 : 0);
    if (static_cast<int>(n) < fn.minArgs || (fn.maxArgs >= 0 && static_cast<int>(n) > fn.maxArgs)) {
      std::string want = fn.maxArgs < 0 ? "at least " + std::to_string(fn.minArgs)
                         : fn.minArgs == fn.maxArgs
                             ? std::to_string(fn.minArgs)
                             : std::to_string(fn.minArgs) + " to " + std::to_string(fn.maxArgs);
      return fail(cmd, "wrong number of args for " + std::string(fn.name) + ": want " + want +
                           " got " + std::to_string(n));
    }
    auto nth = [&](size_t i) -> Result<Value> {
      if (i < given) return evalArg(cmd, cmd.args[i + 1], dot);
      return *final;
    };
    if (fn.kind != Function::Kind::Plain) {
      // and/or stop at the first argument that decides and return it.
      bool stopWhen = fn.kind == Function::Kind::Or;
      Value v;
      for (size_t i = 0; i < n; ++i) {
        auto r = nth(i);
        if (!r) return r;
        v = std::move(*r);
        if (IsTrue(v) == stopWhen) break;
      }
      return v;
    }
    // Most calls take a few arguments: keep them off the heap.
    std::array<Value, 4> few;
    std::vector<Value> many(n > few.size() ? n : 0);
    std::span<Value> args =
        n > few.size() ? std::span<Value>(many) : std::span<Value>(few).first(n);
    for (size_t i = 0; i < n; ++i) {
      auto r = nth(i);
      if (!r) return r;
      args[i] = std::move(*r);
    }
    auto r = fn.call(args);
    if (!r) return fail(cmd, "error calling " + std::string(fn.name) + ": " + r.error());
    return r;
  }

  const Tree& m_tree;
  std::string& m_out;
  Escape m_mode;
  const ExecLimits& m_limits;
  size_t m_outputStart;
  uint64_t m_steps = 0;
  std::vector<Var> m_vars;
};

}  // namespace

const std::string& Template::name() const {
  static const std::string k_none;
  return m_tree ? m_tree->name : k_none;
}

Status Template::Execute(std::string& out, const Value& data, Escape mode,
                         const ExecLimits& limits) const {
  if (!m_tree) return Error{"template: executing an empty template"};
  out.reserve(out.size() + m_tree->textBytes + 256);
  return Exec(*m_tree, out, mode, limits).Run(data);
}

Result<Template> ParseTemplate(std::string name, std::string_view text) {
  auto tree = tpl::Parse(std::move(name), text);
  if (!tree) return Error{tree.error()};
  return Template(std::move(*tree));
}

}  // namespace kilnyard
