#include "lib/template/exec.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/template/funcs.h"
#include "lib/template/stack.h"
#include "lib/template/template.h"

namespace tmpl {
namespace {

// Output is handed to the writer once this much has gathered: a large page
// then goes out in few writes (each a system call and a wake-up of the
// reader), a small one in one.
constexpr std::size_t kFlushAt = 64 * 1024;
// Template calls may nest this deep (a template that calls itself forever
// stops here rather than exhausting the stack). Calls and blocks also stop
// at the thread's StackFloor, whichever comes first.
constexpr int kMaxCallDepth = 1000;

class Executor {
 public:
  explicit Executor(base::Writer& w) : w_(w) {
    buf_.reserve(kFlushAt + kFlushAt / 4);
    stack_.reserve(32);
  }

  base::Result<> Run(const Variant& v, const Value& data) {
    vars_.emplace_back("$", data);
    const Flow f = Walk(v, v.tree->root, data);
    if (f == Flow::kFail) {
      // What was made before the failure still goes out, ahead of whatever
      // the caller reports.
      if (!write_failed_) {
        // Flush overwrites error_ if the writer fails here, so the first failure is copied and put
        // back; the caller sees the cause, not its aftermath.
        const base::Error failure = *error_;
        Flush();
        error_ = failure;
      }
      return std::unexpected(*error_);
    }
    // Sends the tail that never reached kFlushAt.
    if (!Flush()) return std::unexpected(*error_);
    return {};
  }

 private:
  // kBreak and kContinue climb through nested Walk calls until Range takes them; kFail climbs all
  // the way to Run.
  enum class Flow { kNormal, kBreak, kContinue, kFail };

  Flow Walk(const Variant& v, const NodeList& list, const Value& dot);
  Flow Range(const Variant& v, const Node& n, const Value& dot);
  Flow Call(const Variant& v, const Node& n, const Value& dot);
  bool EvalPipe(const Variant& v, const Pipe& p, const Value& dot, Value& out, bool bind);
  bool EvalCommand(const Variant& v, const Pipe& p, const Command& cmd, const Value& dot,
                   const Value* piped, Value& out);
  bool EvalArg(const Variant& v, const Pipe& p, const Arg& arg, const Value& dot, Value& out);
  bool Fields(const Variant& v, const Pipe& p, const Arg& arg, Value& cur);
  // For an action that only reads one field of `dot`, a record, by a name
  // already resolved for its type: that field. Else null, and the action
  // runs as a pipeline.
  static const Field* PlainField(const Pipe& p, const Value& dot);
  const Value* Variable(std::string_view name) const;
  void Emit(const Plan& plan, const Value& value);

  bool Fail(const Variant& v, int line, std::string_view what) {
    error_ = ErrorAt(v.tree->file, line, fmt::format("executing \"{}\": {}", v.tree->name, what));
    return false;
  }
  bool Flush() {
    if (buf_.empty()) return true;
    auto r = w_.Write(buf_);
    buf_.clear();
    if (!r) {
      error_ = r.error();
      write_failed_ = true;
      return false;
    }
    return true;
  }
  bool MaybeFlush() { return buf_.size() < kFlushAt || Flush(); }
  // Whether a call or block at `line` may nest one level deeper.
  bool StackLeft(const Variant& v, int line) {
    if (StackHere() > floor_) return true;
    return Fail(v, line, kTooDeepForTheStack);
  }

  base::Writer& w_;
  std::string buf_;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::size_t frame_ = 0;     // where the current template's variables start
  std::vector<Value> stack_;  // operands of function calls in progress
  int depth_ = 0;
  const std::uintptr_t floor_ = StackFloor();
  std::optional<base::Error> error_;
  bool write_failed_ = false;
  ValueScratch scratch_;
};

Executor::Flow Executor::Walk(const Variant& v, const NodeList& list, const Value& dot) {
  for (const auto& node : list) {
    const Node& n = *node;
    switch (n.kind) {
      case Node::Kind::kText:
        buf_.append(v.texts[static_cast<std::size_t>(n.id)]);
        if (!MaybeFlush()) return Flow::kFail;
        break;
      case Node::Kind::kAction: {
        const Plan& plan = v.plans[static_cast<std::size_t>(n.id)];
        // {{.Field}} of a record whose field is known: no pipeline to run.
        if (const Field* f = PlainField(*n.pipe, dot)) {
          Emit(plan, f->get(dot.RecordData()));
          if (!MaybeFlush()) return Flow::kFail;
          break;
        }
        Value value;
        if (!EvalPipe(v, *n.pipe, dot, value, true)) return Flow::kFail;
        if (n.pipe->vars.empty()) {
          Emit(plan, value);
          if (!MaybeFlush()) return Flow::kFail;
        }
        break;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        if (!StackLeft(v, n.line)) return Flow::kFail;
        const std::size_t mark = vars_.size();
        Value cond;
        if (!EvalPipe(v, *n.pipe, dot, cond, true)) return Flow::kFail;
        Flow f = Flow::kNormal;
        if (cond.Truth()) {
          f = Walk(v, n.list, n.kind == Node::Kind::kWith ? cond : dot);
        } else if (n.has_else) {
          f = Walk(v, n.else_list, dot);
        }
        vars_.resize(mark);
        if (f != Flow::kNormal) return f;
        break;
      }
      case Node::Kind::kRange: {
        const Flow f = Range(v, n, dot);
        if (f != Flow::kNormal) return f;
        break;
      }
      case Node::Kind::kTemplate:
        if (Call(v, n, dot) == Flow::kFail) return Flow::kFail;
        break;
      case Node::Kind::kBreak:
        return Flow::kBreak;
      case Node::Kind::kContinue:
        return Flow::kContinue;
    }
  }
  return Flow::kNormal;
}

Executor::Flow Executor::Range(const Variant& v, const Node& n, const Value& dot) {
  if (!StackLeft(v, n.line)) return Flow::kFail;
  const std::size_t mark = vars_.size();
  Value items;
  if (!EvalPipe(v, *n.pipe, dot, items, false)) return Flow::kFail;
  const auto& names = n.pipe->vars;
  bool any = false;
  auto iteration = [&](Value key, const Value& elem) {
    any = true;
    vars_.resize(mark);
    if (names.size() == 1) vars_.emplace_back(names[0], elem);
    if (names.size() == 2) {
      vars_.emplace_back(names[0], std::move(key));
      vars_.emplace_back(names[1], elem);
    }
    return Walk(v, n.list, elem);
  };
  Flow f = Flow::kNormal;
  switch (items.kind()) {
    case Value::Kind::kList:
      // Element by element, so that a list still filling is rendered as it fills.
      for (std::size_t i = 0; items.HasElement(i); ++i) {
        f = iteration(Value(static_cast<std::int64_t>(i)), items.At(i));
        if (f == Flow::kBreak || f == Flow::kFail) break;
      }
      break;
    case Value::Kind::kMap:
      for (const auto& [k, e] : items.Entries()) {
        f = iteration(Value::View(k), e);
        if (f == Flow::kBreak || f == Flow::kFail) break;
      }
      break;
    case Value::Kind::kInt:
      for (std::int64_t i = 0; i < items.AsInt(); ++i) {
        f = iteration(Value(i), Value(i));
        if (f == Flow::kBreak || f == Flow::kFail) break;
      }
      break;
    case Value::Kind::kAbsent:
      break;
    default:
      Fail(v, n.line, fmt::format("range can't iterate over {}", items.KindName()));
      return Flow::kFail;
  }
  vars_.resize(mark);
  if (f == Flow::kFail) return f;
  if (!any && n.has_else) {
    f = Walk(v, n.else_list, dot);
    vars_.resize(mark);
    return f;
  }
  return Flow::kNormal;
}

Executor::Flow Executor::Call(const Variant& v, const Node& n, const Value& dot) {
  Value arg;
  if (n.pipe && !EvalPipe(v, *n.pipe, dot, arg, false)) return Flow::kFail;
  if (depth_ >= kMaxCallDepth) {
    Fail(v, n.line, fmt::format("template calls nested more than {} deep", kMaxCallDepth));
    return Flow::kFail;
  }
  if (!StackLeft(v, n.line)) return Flow::kFail;
  const Variant& callee = *v.callees[static_cast<std::size_t>(n.id)];
  const std::size_t saved_frame = frame_;
  frame_ = vars_.size();
  vars_.emplace_back("$", arg);
  ++depth_;
  Flow f = Walk(callee, callee.tree->root, arg);
  --depth_;
  vars_.resize(frame_);
  frame_ = saved_frame;
  return f == Flow::kFail ? f : Flow::kNormal;
}

// Searches from the newest entry, so an inner declaration shadows an outer one. The pointer goes
// stale once vars_ grows; EvalArg copies the value at once.
const Value* Executor::Variable(std::string_view name) const {
  for (std::size_t i = vars_.size(); i > frame_; --i) {
    if (vars_[i - 1].first == name) return &vars_[i - 1].second;
  }
  return nullptr;
}

// Runs the commands left to right, passing each result to the next as its last operand: with .n at
// 3, .n | printf "%s-%d" "x" calls printf with "%s-%d", "x" and 3, giving x-3.
bool Executor::EvalPipe(const Variant& v, const Pipe& p, const Value& dot, Value& out, bool bind) {
  Value cur;
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    Value next;
    if (!EvalCommand(v, p, p.cmds[i], dot, i ? &cur : nullptr, next)) return false;
    cur = std::move(next);
  }
  if (bind && !p.vars.empty()) {
    if (p.declare) {
      vars_.emplace_back(p.vars[0], cur);
    } else {
      // Assignment changes the innermost variable of that name in place, so the new value outlasts
      // the block that set it.
      for (std::size_t i = vars_.size(); i > frame_; --i) {
        if (vars_[i - 1].first == p.vars[0]) {
          vars_[i - 1].second = cur;
          break;
        }
      }
    }
  }
  out = std::move(cur);
  return true;
}

bool Executor::EvalCommand(const Variant& v, const Pipe& p, const Command& cmd, const Value& dot,
                           const Value* piped, Value& out) {
  const Arg& first = cmd.args[0];
  if (first.kind != Arg::Kind::kFunc) return EvalArg(v, p, first, dot, out);
  // Leaves out the function name and counts the piped value.
  const std::size_t argc = cmd.args.size() - 1 + (piped ? 1 : 0);
  if (first.func == Builtin::kAnd || first.func == Builtin::kOr) {
    // Operands are evaluated in order until one decides the result.
    if (argc == 0) {
      return Fail(v, p.line,
                  fmt::format("wrong number of arguments for {}: want at least 1, got 0",
                              BuiltinName(first.func)));
    }
    const bool is_and = first.func == Builtin::kAnd;
    for (std::size_t i = 1; i <= argc; ++i) {
      if (i < cmd.args.size()) {
        if (!EvalArg(v, p, cmd.args[i], dot, out)) return false;
      } else {
        // Past the command's own arguments is only the piped value: argc counts it
        // only when there is one.
        out = *piped;  // NOLINT(clang-analyzer-core.NonNullParamChecker)
      }
      // "and" stops at the first false operand and "or" at the first true one; otherwise the last
      // operand is the result. So and .zero .missing.x gives 0 without evaluating .missing.x,
      // which would fail.
      if (out.Truth() != is_and) return true;
    }
    return true;
  }
  // An operand may itself be a pipe that calls functions, so this call owns only the entries from
  // base up. The span is formed after the last push because growth can move the storage.
  const std::size_t base = stack_.size();
  for (std::size_t i = 1; i < cmd.args.size(); ++i) {
    Value a;
    if (!EvalArg(v, p, cmd.args[i], dot, a)) {
      stack_.resize(base);
      return false;
    }
    stack_.push_back(std::move(a));
  }
  if (piped) stack_.push_back(*piped);
  auto called = CallBuiltin(first.func, std::span<const Value>(stack_.data() + base, argc));
  stack_.resize(base);
  if (!called) {
    return Fail(
        v, p.line,
        fmt::format("error calling {}: {}", BuiltinName(first.func), called.error().message()));
  }
  out = std::move(*called);
  return true;
}

bool Executor::EvalArg(const Variant& v, const Pipe& p, const Arg& arg, const Value& dot,
                       Value& out) {
  switch (arg.kind) {
    case Arg::Kind::kDot:
      out = dot;
      return true;
    case Arg::Kind::kField:
      out = dot;
      // The output doubles as the cursor that Fields advances, starting from a copy of dot.
      return Fields(v, p, arg, out);
    case Arg::Kind::kVariable: {
      const Value* var = Variable(arg.text);
      if (!var) return Fail(v, p.line, fmt::format("undefined variable \"{}\"", arg.text));
      out = *var;
      return Fields(v, p, arg, out);
    }
    case Arg::Kind::kFunc: {
      // A function named as an operand is called without operands.
      auto called = CallBuiltin(arg.func, {});
      if (!called) {
        return Fail(
            v, p.line,
            fmt::format("error calling {}: {}", BuiltinName(arg.func), called.error().message()));
      }
      out = std::move(*called);
      return true;
    }
    case Arg::Kind::kString:
      out = Value::View(arg.text);
      return true;
    case Arg::Kind::kInt:
      out = Value(arg.number);
      return true;
    case Arg::Kind::kBool:
      out = Value(arg.boolean);
      return true;
    case Arg::Kind::kNil:
      out = Value();
      return true;
    case Arg::Kind::kPipe:
      if (!EvalPipe(v, *arg.pipe, dot, out, false)) return false;
      return Fields(v, p, arg, out);
  }
  return true;
}

// The field of `type` that the `i`th field of `arg` resolved to last, if it
// is one of `type`'s own; else null.
const Field* CachedField(const Arg& arg, std::size_t i, const RecordType& type) {
  const Field* f = arg.field_cache[i].load(std::memory_order_relaxed);
  const std::less<const Field*> before;
  if (f == nullptr || before(f, type.fields.data()) ||
      !before(f, type.fields.data() + type.fields.size())) {
    return nullptr;
  }
  return f;
}

const Field* Executor::PlainField(const Pipe& p, const Value& dot) {
  if (dot.kind() != Value::Kind::kRecord || !p.vars.empty() || p.cmds.size() != 1 ||
      p.cmds[0].args.size() != 1) {
    return nullptr;
  }
  const Arg& arg = p.cmds[0].args[0];
  if (arg.kind != Arg::Kind::kField || arg.fields.size() != 1) return nullptr;
  return CachedField(arg, 0, dot.Type());
}

bool Executor::Fields(const Variant& v, const Pipe& p, const Arg& arg, Value& cur) {
  for (std::size_t i = 0; i < arg.fields.size(); ++i) {
    const std::string& name = arg.fields[i];
    switch (cur.kind()) {
      case Value::Kind::kRecord: {
        const RecordType& type = cur.Type();
        const Field* f = CachedField(arg, i, type);
        if (f == nullptr) {
          f = type.Find(name);
          if (!f)
            return Fail(v, p.line,
                        fmt::format("can't evaluate field {} in {}", name, cur.KindName()));
          arg.field_cache[i].store(f, std::memory_order_relaxed);
        }
        Value next = f->get(cur.RecordData());
        cur = std::move(next);
        break;
      }
      case Value::Kind::kMap: {
        Value next = cur.Lookup(name);
        cur = std::move(next);
        break;
      }
      case Value::Kind::kAbsent:
        return Fail(v, p.line, fmt::format("can't evaluate field {} of an absent value", name));
      default:
        return Fail(v, p.line, fmt::format("can't evaluate field {} in {}", name, cur.KindName()));
    }
  }
  return true;
}

void Executor::Emit(const Plan& plan, const Value& value) {
  AppendEscaped(plan, buf_, value, scratch_);
}

}  // namespace

base::Result<> Execute(const Variant& v, base::Writer& out, const Value& data) {
  Executor e(out);
  return e.Run(v, data);
}

}  // namespace tmpl
