// The parsed form of a template: the tree that the parser builds and the
// executor walks. Internal to the template engine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "templating/funcs.h"
#include "templating/value.h"
#include "util/result.h"

namespace kilnyard::tpl {

// Deepest nesting of blocks and parentheses a template may have, and of
// parentheses alone (their recursion takes more stack per level); keeps the
// parser and the executor far from the end of the stack.
inline constexpr int k_MaxDepth = 1000;
inline constexpr int k_MaxParenDepth = 100;

struct Pipeline;

struct FieldName {
  FieldName(std::string n, size_t h) : name(std::move(n)), hash(h) {}
  FieldName(const FieldName& o) : name(o.name), hash(o.hash) {}
  FieldName(FieldName&& o) noexcept : name(std::move(o.name)), hash(o.hash) {}

  std::string name;
  size_t hash = 0;  // RecordType::NameHash(name)
  // The record type this field was last read on and the member's index there
  // (id << 32 | index + 1), so that a template run over the same types again
  // and again resolves each field once. Shared by concurrent executions.
  mutable std::atomic<uint64_t> resolved{0};
};

enum class ArgKind { Field, Variable, Dot, Literal, Function, Pipe };

// One operand of a command.
struct Arg {
  ArgKind kind = ArgKind::Dot;
  // Field: the chain .A.B; Variable and Pipe: the chain after the term.
  std::vector<FieldName> fields;
  std::string variable;            // Variable: "$" or "$name"
  int slot = -1;                   // Variable: its slot
  Value literal;                   // Literal (nil included)
  const Function* func = nullptr;  // Function
  std::unique_ptr<Pipeline> pipe;  // Pipe: a parenthesised pipeline
};

struct Command {
  std::vector<Arg> args;
  std::string text;  // source, for error messages
  int line = 0;
};

struct Pipeline {
  std::vector<std::string> decl;  // variables declared or assigned
  std::vector<int> declSlots;     // their slots
  bool assign = false;            // "=" rather than ":="
  std::vector<Command> cmds;
  bool htmlSafe = false;  // the last command is a call of an HTML-safe function
  int line = 0;
};

enum class NodeKind { Text, Action, If, Range, With, Break, Continue };

struct Node {
  NodeKind kind = NodeKind::Text;
  int line = 0;
  std::string text;                // Text
  std::unique_ptr<Pipeline> pipe;  // Action, If, Range, With
  std::vector<Node> list;          // the body of a block
  std::vector<Node> elseList;      // its else branch
  // Rough output size of one pass over the node, to size the output ahead
  // of a range instead of growing it step by step.
  size_t sizeHint = 0;
};

struct Tree {
  std::string name;
  std::vector<Node> root;
  size_t textBytes = 0;  // bytes of plain text, to size the output
  // Variables get a slot each, numbered at parse time; $ is slot 0.
  int slots = 1;
};

// Parse `text` as the template `name`. Errors read
// "template: NAME:LINE: message".
Result<std::shared_ptr<const Tree>> Parse(std::string name, std::string_view text);

}  // namespace kilnyard::tpl
