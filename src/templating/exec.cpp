// Execution of parsed templates. Values are read in place: a field chain is a
// walk through the records' own objects (Refs), resolved to member accessors
// once per record type and node; strings are escaped straight from the
// records into the output, numbers and times formatted into it; a Value is
// built only where a function takes one. Variables live in numbered slots.
#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "templating/parse.h"
#include "templating/template.h"
#include "util/escape.h"

namespace kilnyard {

namespace {

using namespace tpl;

using Native = Function::Native;

const Value k_nil;

// Values computed during an execution, as a stack: each action pops what it
// pushed. Chunks stay allocated and elements stay put while more are pushed.
class TempStack {
 public:
  const Value& push(Value v) {
    if (m_size == m_chunks.size() * k_chunk) m_chunks.push_back(std::make_unique<Value[]>(k_chunk));
    Value& slot = m_chunks[m_size / k_chunk][m_size % k_chunk];
    slot = std::move(v);
    ++m_size;
    return slot;
  }
  size_t size() const { return m_size; }
  void popTo(size_t mark) {
    for (; m_size > mark; --m_size) m_chunks[(m_size - 1) / k_chunk][(m_size - 1) % k_chunk] = {};
  }

 private:
  static constexpr size_t k_chunk = 32;
  std::vector<std::unique_ptr<Value[]>> m_chunks;
  size_t m_size = 0;
};

// What a variable holds: a Ref to data in place, or a value of its own.
struct Slot {
  Ref ref;
  Value own;
};

class Exec {
 public:
  Exec(const Tree& tree, std::string& out, Escape mode, const ExecLimits& limits)
      : m_tree(tree),
        m_out(out),
        m_escape(mode == Escape::Html),
        m_limits(limits),
        m_outputStart(out.size()),
        m_slots(static_cast<size_t>(tree.slots)) {}

  Status Run(Ref data) {
    m_slots[0].ref = data;
    return walk(m_tree.root, data);
  }

 private:
  Error fail(const Command& cmd, const std::string& msg) const {
    return Error{"template: " + m_tree.name + ":" + std::to_string(cmd.line) + ": executing \"" +
                 m_tree.name + "\" at <" + cmd.text + ">: " + msg};
  }

  Error failAt(int line, const std::string& msg) const {
    return Error{"template: " + m_tree.name + ":" + std::to_string(line) + ": executing \"" +
                 m_tree.name + "\": " + msg};
  }

  // A value computed during the current action; it lives until the action,
  // or the block whose pipeline made it, ends.
  Ref temp(Value v) { return RefTo(m_temps.push(std::move(v))); }

  Status walk(const std::vector<Node>& list, Ref dot) {
    for (const Node& node : list) {
      Status st = walkNode(node, dot);
      if (!st) return st;
      // Checked after the node as well as before the next: one action (a
      // padded printf) may write far past the bound, and may be the last.
      if (m_out.size() - m_outputStart > m_limits.maxOutput) {
        return failAt(node.line, "output too large");
      }
      // {{break}} or {{continue}} ends every list up to the range's body.
      if (m_loop != Loop::Next) return Ok();
    }
    return Ok();
  }

  Status step(int line) {
    if (++m_steps > m_limits.maxSteps) return failAt(line, "too many steps");
    if (m_out.size() - m_outputStart > m_limits.maxOutput) return failAt(line, "output too large");
    return Ok();
  }

  // Temporaries made after the mark go when the scope ends.
  struct TempScope {
    explicit TempScope(TempStack& temps) : temps(temps), mark(temps.size()) {}
    ~TempScope() { temps.popTo(mark); }
    TempStack& temps;
    size_t mark;
  };

  Status walkNode(const Node& node, Ref dot) {
    if (Status st = step(node.line); !st) return st;
    switch (node.kind) {
      case NodeKind::Text:
        m_out += node.text;
        return Ok();
      case NodeKind::Action: {
        TempScope scope(m_temps);
        const Pipeline& pipe = *node.pipe;
        if (pipe.decl.empty()) {
          auto done = printNative(pipe, dot);
          if (!done) return Error{done.error()};
          if (*done) return Ok();
        }
        auto v = evalPipeline(pipe, dot, true);
        if (!v) return Error{v.error()};
        if (pipe.decl.empty()) print(*v, pipe.htmlSafe);
        return Ok();
      }
      case NodeKind::If:
      case NodeKind::With: {
        TempScope scope(m_temps);
        auto v = evalPipeline(*node.pipe, dot, true);
        if (!v) return Error{v.error()};
        if (!IsTrue(*v)) return walk(node.elseList, dot);
        if (node.kind == NodeKind::If) return walk(node.list, dot);
        Ref with = *v;
        // A variable's own value may be reassigned inside the block: dot
        // keeps the value it had.
        if (with.type->kind == TypeKind::Dynamic) with = temp(*static_cast<const Value*>(with.ptr));
        return walk(node.list, with);
      }
      case NodeKind::Range: {
        TempScope scope(m_temps);
        return walkRange(node, dot);
      }
      case NodeKind::Break:
        m_loop = Loop::Break;
        return Ok();
      case NodeKind::Continue:
        m_loop = Loop::Continue;
        return Ok();
    }
    return Ok();
  }

  // One pass of a range body with `elem` as dot and, bound first, `key`;
  // `stop` tells whether the pass ran {{break}}.
  Status rangeOnce(const Node& node, Ref key, Ref elem, bool& stop) {
    const Pipeline& pipe = *node.pipe;
    if (!pipe.declSlots.empty()) {
      bind(pipe.declSlots[0], pipe.declSlots.size() == 1 ? elem : key);
      if (pipe.declSlots.size() == 2) bind(pipe.declSlots[1], elem);
    }
    Status st = walk(node.list, elem);
    stop = m_loop == Loop::Break;
    m_loop = Loop::Next;
    return st;
  }

  Status walkRange(const Node& node, Ref dot) {
    const Pipeline& pipe = *node.pipe;
    auto v = evalPipeline(pipe, dot, false);
    if (!v) return Error{v.error()};
    const Ref val = Deref(*v);
    Value index;  // $i of the pass
    switch (val.type->kind) {
      case TypeKind::List: {
        const size_t n = val.type->size(val.ptr);
        if (n == 0) break;
        reserve(n * node.sizeHint);
        const TypeDesc* elem = val.type->elem();
        const size_t start = m_out.size();
        for (size_t i = 0; i < n; ++i) {
          index = Value(static_cast<int64_t>(i));
          bool stop = false;
          Status st = rangeOnce(node, RefTo(index), Ref{elem, val.type->at(val.ptr, i)}, stop);
          if (!st || stop) return st;
          if (i == 15) {
            // Passes so far tell the size of the rest better than the guess.
            reserve((m_out.size() - start) / 16 * (n - 16) * 9 / 8);
          }
        }
        return Ok();
      }
      case TypeKind::Dynamic: {
        const Value& dyn = *static_cast<const Value*>(val.ptr);
        if (dyn.kind() == ValueKind::List) {
          const ValueList& list = dyn.list();
          if (list.empty()) break;
          reserve(list.size() * node.sizeHint);
          for (size_t i = 0; i < list.size(); ++i) {
            index = Value(static_cast<int64_t>(i));
            bool stop = false;
            Status st = rangeOnce(node, RefTo(index), RefTo(list[i]), stop);
            if (!st || stop) return st;
          }
          return Ok();
        }
        if (dyn.kind() == ValueKind::Map) {
          if (dyn.map().empty()) break;
          for (const auto& [key, elem] : dyn.map()) {
            index = Value(key);
            bool stop = false;
            Status st = rangeOnce(node, RefTo(index), RefTo(elem), stop);
            if (!st || stop) return st;
          }
          return Ok();
        }
        if (dyn.isNil()) break;
        return fail(pipe.cmds.back(), "range can't iterate over " + ToString(dyn));
      }
      default: {
        std::string shown;
        AppendRef(shown, val);
        return fail(pipe.cmds.back(), "range can't iterate over " + shown);
      }
    }
    // No pass ran: the else branch sees the declared variables holding the
    // pipeline's value, not what an earlier execution left in their slots.
    for (int slot : pipe.declSlots) bind(slot, *v);
    return walk(node.elseList, dot);
  }

  // Make room for `more` bytes, still growing at least geometrically so that
  // repeated small reservations stay linear.
  void reserve(size_t more) {
    size_t need = m_out.size() + std::min(more, m_limits.maxOutput);
    if (need > m_out.capacity()) m_out.reserve(std::max(need, 2 * m_out.capacity()));
  }

  // Set variable `slot` to `r`. A Value is copied into the slot: it may be a
  // temporary, or another variable's that changes later.
  void bind(int slot, Ref r) {
    Slot& s = m_slots[static_cast<size_t>(slot)];
    if (r.type->kind == TypeKind::Dynamic) {
      s.own = *static_cast<const Value*>(r.ptr);
      s.ref = RefTo(s.own);
    } else {
      s.ref = r;
    }
  }

  void appendEscaped(std::string_view s, bool escape) {
    if (escape) {
      AppendHtmlEscaped(m_out, s);
    } else {
      m_out += s;
    }
  }

  void print(Ref r, bool htmlSafe) {
    const bool escape = m_escape && !htmlSafe;
    r = Deref(r);
    switch (r.type->kind) {
      case TypeKind::String:
        appendEscaped(*static_cast<const std::string*>(r.ptr), escape);
        return;
      // Digits, signs, time and duration forms: nothing to escape.
      case TypeKind::Bool:
      case TypeKind::Int:
      case TypeKind::Time:
      case TypeKind::Duration:
        AppendRef(m_out, r);
        return;
      case TypeKind::Dynamic: {
        const Value& v = *static_cast<const Value*>(r.ptr);
        if (v.kind() == ValueKind::String) {
          appendEscaped(v.str(), escape);
          return;
        }
        break;
      }
      default:
        break;
    }
    if (!escape) {
      AppendRef(m_out, r);
      return;
    }
    std::string shown;
    AppendRef(shown, r);
    AppendHtmlEscaped(m_out, shown);
  }

  // A printing action that is one call of a function with a native form on
  // one operand, done straight into the output. False when it is not one, or
  // when the operand is of a kind left to the general path.
  Result<bool> printNative(const Pipeline& pipe, Ref dot) {
    if (pipe.cmds.size() != 1) return false;
    const Command& cmd = pipe.cmds[0];
    const Arg& first = cmd.args[0];
    if (first.kind != ArgKind::Function || cmd.args.size() != 2) return false;
    const Native native = first.func->native;
    if (native != Native::ShortTime && native != Native::PathEscape && native != Native::Html &&
        native != Native::QueryEscape && native != Native::Print) {
      return false;
    }
    auto arg = evalArg(cmd, cmd.args[1], dot);
    if (!arg) return Error{arg.error()};
    const Ref r = Deref(*arg);
    const std::string* s = nullptr;
    if (r.type->kind == TypeKind::String) {
      s = static_cast<const std::string*>(r.ptr);
    } else if (r.type->kind == TypeKind::Dynamic &&
               static_cast<const Value*>(r.ptr)->kind() == ValueKind::String) {
      s = &static_cast<const Value*>(r.ptr)->str();
    }
    switch (native) {
      case Native::ShortTime:
        if (r.type->kind == TypeKind::Time) {
          AppendShortTime(m_out, *static_cast<const TimePoint*>(r.ptr));
          return true;
        }
        return false;
      // The encoders' output holds no HTML special character.
      case Native::PathEscape:
        if (!s) return false;
        AppendPathEscaped(m_out, *s);
        return true;
      case Native::QueryEscape:
        if (!s) return false;
        AppendQueryEscaped(m_out, *s);
        return true;
      case Native::Html:
        if (!s) return false;
        AppendHtmlEscaped(m_out, *s);
        return true;
      case Native::Print:
        // A record behind a pointer prints as "&{...}": the function does it.
        if (r.type->kind == TypeKind::Record && behindPointer(*arg)) return false;
        print(r, false);
        return true;
      default:
        return false;
    }
  }

  // Whether `r` is an optional or a pointer, or a Value marked as one.
  static bool behindPointer(Ref r) {
    if (r.type->kind == TypeKind::Optional || r.type->kind == TypeKind::Pointer) return true;
    if (r.type->kind != TypeKind::Dynamic) return false;
    const Value& v = *static_cast<const Value*>(r.ptr);
    return v.kind() == ValueKind::Record && v.record().pointer;
  }

  Result<Ref> evalPipeline(const Pipeline& pipe, Ref dot, bool declare) {
    Ref result;
    bool piped = false;
    for (const Command& cmd : pipe.cmds) {
      auto v = evalCommand(cmd, dot, piped ? &result : nullptr);
      if (!v) return v;
      result = *v;
      piped = true;
    }
    if (declare) {
      for (int slot : pipe.declSlots) bind(slot, result);
    }
    return result;
  }

  Result<Ref> evalCommand(const Command& cmd, Ref dot, const Ref* final) {
    const Arg& first = cmd.args[0];
    const size_t nargs = cmd.args.size() - 1 + (final ? 1 : 0);
    switch (first.kind) {
      case ArgKind::Function:
        return call(cmd, *first.func, dot, cmd.args.size() - 1, final);
      case ArgKind::Field:
        return evalFields(cmd, dot, first.fields, nargs);
      case ArgKind::Variable:
      case ArgKind::Pipe: {
        auto base = evalTerm(first, dot);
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
        return first.kind == ArgKind::Dot ? dot : RefTo(first.literal);
    }
    return RefTo(k_nil);
  }

  // The value of a variable or a parenthesised pipeline, before its chain.
  Result<Ref> evalTerm(const Arg& arg, Ref dot) {
    if (arg.kind == ArgKind::Pipe) return evalPipeline(*arg.pipe, dot, true);
    return m_slots[static_cast<size_t>(arg.slot)].ref;
  }

  // The member `field` of record type `type`, or null; remembered in the
  // field's node for the next execution over the same type.
  static const RecordType::Member* member(const RecordType& type, const FieldName& field) {
    const uint64_t seen = field.resolved.load(std::memory_order_relaxed);
    if ((seen >> 32) == type.id()) {
      return &type.members()[static_cast<size_t>((seen & 0xFFFFFFFF) - 1)];
    }
    const int i = type.IndexOf(field.name, field.hash);
    if (i < 0) return nullptr;
    field.resolved.store(uint64_t{type.id()} << 32 | static_cast<uint64_t>(i + 1),
                         std::memory_order_relaxed);
    return &type.members()[static_cast<size_t>(i)];
  }

  // Follow `fields` from `receiver`; the last one is given `nargs` arguments.
  Result<Ref> evalFields(const Command& cmd, Ref receiver, const std::vector<FieldName>& fields,
                         size_t nargs) {
    Ref cur = receiver;
    for (size_t i = 0; i < fields.size(); ++i) {
      const std::string& name = fields[i].name;
      const size_t given = i + 1 == fields.size() ? nargs : 0;
      cur = Deref(cur);
      switch (cur.type->kind) {
        case TypeKind::Record: {
          const RecordType& type = *cur.type->record;
          const RecordType::Member* m = member(type, fields[i]);
          if (!m) return fail(cmd, "can't evaluate field " + name + " in type " + type.name());
          if (given > 0) {
            if (m->method) {
              return fail(cmd, "wrong number of args for " + name + ": want 0 got " +
                                   std::to_string(given));
            }
            return fail(cmd, name + " is not a method but has arguments");
          }
          if (m->at) {
            cur = Ref{m->type(), m->at(cur.ptr)};
          } else {
            Value v = m->get(std::shared_ptr<const void>(std::shared_ptr<const void>(), cur.ptr));
            if (v.kind() == ValueKind::Record || v.kind() == ValueKind::List ||
                v.kind() == ValueKind::Map) {
              // It may own records that variables go on referring into.
              m_kept.push_back(std::move(v));
              cur = RefTo(m_kept.back());
            } else {
              cur = temp(std::move(v));
            }
          }
          break;
        }
        case TypeKind::Dynamic: {
          const Value& v = *static_cast<const Value*>(cur.ptr);
          if (v.kind() == ValueKind::Map) {
            if (given > 0) return fail(cmd, name + " is not a method but has arguments");
            auto it = v.map().find(name);
            cur = it == v.map().end() ? RefTo(k_nil) : RefTo(it->second);
            break;
          }
          if (v.isNil()) return fail(cmd, "nil pointer evaluating field " + name);
          return fail(cmd, "can't evaluate field " + name + " in type " + TypeName(v));
        }
        default:
          return fail(cmd, "can't evaluate field " + name + " in type " + TypeName(cur));
      }
    }
    return cur;
  }

  // An operand in argument position.
  Result<Ref> evalArg(const Command& cmd, const Arg& arg, Ref dot) {
    switch (arg.kind) {
      case ArgKind::Field:
        return evalFields(cmd, dot, arg.fields, 0);
      case ArgKind::Variable:
      case ArgKind::Pipe: {
        auto base = evalTerm(arg, dot);
        if (!base || arg.fields.empty()) return base;
        return evalFields(cmd, *base, arg.fields, 0);
      }
      case ArgKind::Dot:
        return dot;
      case ArgKind::Literal:
        return RefTo(arg.literal);
      case ArgKind::Function: {
        // A function name as an argument is called without arguments.
        Command bare;
        bare.text = std::string(arg.func->name);
        bare.line = cmd.line;
        return call(bare, *arg.func, dot, 0, nullptr);
      }
    }
    return RefTo(k_nil);
  }

  // len without copying what it measures.
  static std::optional<int64_t> lenInPlace(Ref r) {
    r = Deref(r);
    switch (r.type->kind) {
      case TypeKind::String:
        return static_cast<int64_t>(static_cast<const std::string*>(r.ptr)->size());
      case TypeKind::List:
        return static_cast<int64_t>(r.type->size(r.ptr));
      default:
        return std::nullopt;
    }
  }

  // Call `fn` with the `given` words after cmd.args[0] and then `final`.
  Result<Ref> call(const Command& cmd, const Function& fn, Ref dot, size_t given,
                   const Ref* final) {
    size_t n = given + (final ? 1 : 0);
    if (static_cast<int>(n) < fn.minArgs || (fn.maxArgs >= 0 && static_cast<int>(n) > fn.maxArgs)) {
      std::string want = fn.maxArgs < 0 ? "at least " + std::to_string(fn.minArgs)
                         : fn.minArgs == fn.maxArgs
                             ? std::to_string(fn.minArgs)
                             : std::to_string(fn.minArgs) + " to " + std::to_string(fn.maxArgs);
      return fail(cmd, "wrong number of args for " + std::string(fn.name) + ": want " + want +
                           " got " + std::to_string(n));
    }
    auto nth = [&](size_t i) -> Result<Ref> {
      if (i < given) return evalArg(cmd, cmd.args[i + 1], dot);
      return *final;
    };
    if (fn.kind != Function::Kind::Plain) {
      // and/or stop at the first argument that decides and return it.
      bool stopWhen = fn.kind == Function::Kind::Or;
      Ref v;
      for (size_t i = 0; i < n; ++i) {
        auto r = nth(i);
        if (!r) return r;
        v = *r;
        if (IsTrue(v) == stopWhen) break;
      }
      return v;
    }
    if (fn.native == Native::Len) {
      auto r = nth(0);
      if (!r) return r;
      if (auto len = lenInPlace(*r)) return temp(Value(*len));
      return callWith(cmd, fn, std::span<const Ref>(&*r, 1));
    }
    if (fn.native == Native::Index) return index(cmd, fn, n, nth);
    // Most calls take a few arguments: keep them off the heap.
    std::array<Ref, 4> few;
    std::vector<Ref> many(n > few.size() ? n : 0);
    std::span<Ref> args = n > few.size() ? std::span<Ref>(many) : std::span<Ref>(few).first(n);
    for (size_t i = 0; i < n; ++i) {
      auto r = nth(i);
      if (!r) return r;
      args[i] = *r;
    }
    return callWith(cmd, fn, args);
  }

  // `fn` on the values of `args`.
  Result<Ref> callWith(const Command& cmd, const Function& fn, std::span<const Ref> args) {
    std::array<Value, 4> few;
    std::vector<Value> many(args.size() > few.size() ? args.size() : 0);
    std::span<Value> values = args.size() > few.size() ? std::span<Value>(many)
                                                       : std::span<Value>(few).first(args.size());
    for (size_t i = 0; i < args.size(); ++i) values[i] = ValueOf(args[i]);
    auto r = fn.call(values);
    if (!r) return fail(cmd, "error calling " + std::string(fn.name) + ": " + r.error());
    return temp(std::move(*r));
  }

  // index on lists in place; anything else through the function.
  template <class Nth>
  Result<Ref> index(const Command& cmd, const Function& fn, size_t n, Nth& nth) {
    std::vector<Ref> args(n);
    for (size_t i = 0; i < n; ++i) {
      auto r = nth(i);
      if (!r) return r;
      args[i] = *r;
    }
    Ref item = args[0];
    size_t k = 1;
    for (; k < n; ++k) {
      const Ref list = Deref(item);
      const Ref key = Deref(args[k]);
      if (list.type->kind != TypeKind::List) break;
      int64_t i = 0;
      if (key.type->kind == TypeKind::Int) {
        i = key.type->loadInt(key.ptr);
      } else if (key.type->kind == TypeKind::Dynamic &&
                 static_cast<const Value*>(key.ptr)->kind() == ValueKind::Int) {
        i = static_cast<const Value*>(key.ptr)->integer();
      } else {
        break;
      }
      const size_t size = list.type->size(list.ptr);
      if (i < 0 || static_cast<uint64_t>(i) >= size) {
        return fail(cmd, "error calling index: index out of range: " + std::to_string(i));
      }
      item = Ref{list.type->elem(), list.type->at(list.ptr, static_cast<size_t>(i))};
    }
    if (k == n) return item;
    args[k - 1] = item;
    return callWith(cmd, fn, std::span<const Ref>(args).subspan(k - 1));
  }

  const Tree& m_tree;
  std::string& m_out;
  bool m_escape;
  const ExecLimits& m_limits;
  size_t m_outputStart;
  uint64_t m_steps = 0;
  // Set by {{break}} and {{continue}} until the range they stand in sees it.
  enum class Loop { Next, Break, Continue } m_loop = Loop::Next;
  std::vector<Slot> m_slots;
  TempStack m_temps;
  std::deque<Value> m_kept;  // computed containers, for the whole execution
};

}  // namespace

const std::string& Template::name() const {
  static const std::string k_none;
  return m_tree ? m_tree->name : k_none;
}

Status Template::Execute(std::string& out, const Value& data, Escape mode,
                         const ExecLimits& limits) const {
  return ExecuteRef(out, RefTo(data), mode, limits);
}

Status Template::ExecuteRef(std::string& out, Ref data, Escape mode,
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
