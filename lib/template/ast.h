// The parse tree of a template.
//
// A Tree is immutable once parsed and shared by every escaped form of the
// template; the escaper keeps what it decides (how each action escapes,
// rewritten text, which escaped callee a {{template}} runs) in tables
// indexed by the node ids handed out here.
#pragma once

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl {

// The predefined functions.
enum class Builtin : std::uint8_t {
  kAnd,
  kOr,
  kNot,
  kLen,
  kIndex,
  kEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kPrint,
  kPrintf,
  kPrintln,
  kHtml,
  kJs,
  kUrlquery,
};

// Each predefined function with its name, in the order of Builtin: the one
// list that the parser looks names up in and that error texts name them by.
struct BuiltinEntry {
  Builtin fn;
  std::string_view name;
};
inline constexpr BuiltinEntry kBuiltins[] = {
    {Builtin::kAnd, "and"},
    {Builtin::kOr, "or"},
    {Builtin::kNot, "not"},
    {Builtin::kLen, "len"},
    {Builtin::kIndex, "index"},
    {Builtin::kEq, "eq"},
    {Builtin::kNe, "ne"},
    {Builtin::kLt, "lt"},
    {Builtin::kLe, "le"},
    {Builtin::kGt, "gt"},
    {Builtin::kGe, "ge"},
    {Builtin::kPrint, "print"},
    {Builtin::kPrintf, "printf"},
    {Builtin::kPrintln, "println"},
    {Builtin::kHtml, "html"},
    {Builtin::kJs, "js"},
    {Builtin::kUrlquery, "urlquery"},
};
static_assert([] {
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (kBuiltins[i].fn != static_cast<Builtin>(i)) return false;
  }
  return std::size(kBuiltins) == static_cast<std::size_t>(Builtin::kUrlquery) + 1;
}());

// The function called `name`, if there is one.
inline std::optional<Builtin> FindBuiltin(std::string_view name) {
  for (const auto& b : kBuiltins) {
    if (b.name == name) return b.fn;
  }
  return std::nullopt;
}

// The name of a function, for error texts.
inline std::string_view BuiltinName(Builtin fn) {
  return kBuiltins[static_cast<std::size_t>(fn)].name;
}

struct Pipe;
struct Field;

// One operand of a command.
struct Arg {
  enum class Kind : std::uint8_t {
    kDot,       // .            then `fields`
    kField,     // .a.b         fields on dot
    kVariable,  // $x.a         `text` is the name, then `fields`
    kFunc,      // a predefined function
    kString,    // `text` is the value
    kInt,
    kBool,
    kNil,
    kPipe,  // (pipeline)   then `fields`
  };
  Kind kind = Kind::kDot;
  Builtin func = Builtin::kAnd;
  bool boolean = false;
  std::int64_t number = 0;
  std::string text;
  std::vector<std::string> fields;
  // For each of `fields`, the record field it last resolved to: renders
  // of records of one type then skip the lookup by name.
  std::unique_ptr<std::atomic<const Field*>[]> field_cache;
  std::unique_ptr<Pipe> pipe;
};

struct Command {
  std::vector<Arg> args;  // args[0] is the function or the operand
};

struct Pipe {
  int line = 0;
  bool declare = false;           // $x := ... (else $x = ... when vars is not empty)
  std::vector<std::string> vars;  // the variables it sets
  std::vector<Command> cmds;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum class Kind : std::uint8_t {
    kText,
    kAction,
    kIf,
    kRange,
    kWith,
    kTemplate,
    kBreak,
    kContinue
  };
  Kind kind = Kind::kText;
  int line = 0;
  int id = 0;                  // per kind: text, action or template nodes count separately
  std::string text;            // text; the callee's name for kTemplate
  std::unique_ptr<Pipe> pipe;  // action, if/range/with; kTemplate's argument (may be null)
  NodeList list;               // body of if/range/with
  NodeList else_list;          // {{else}} part
  bool has_else = false;
};

struct Tree {
  std::string name;
  std::string file;
  int line = 1;  // where the definition starts
  NodeList root;
  int texts = 0;  // node id counts
  int actions = 0;
  int calls = 0;

  // Nothing but white space (comments leave no node).
  bool Empty() const;
};

}  // namespace tmpl
