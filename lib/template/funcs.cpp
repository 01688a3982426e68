#include "lib/template/funcs.h"

#include <fmt/format.h>

#include "lib/template/escapers.h"
#include "lib/template/print.h"

namespace tmpl {
namespace {

bool IsText(const Value& v) {
  return v.kind() == Value::Kind::kString || v.kind() == Value::Kind::kHTML;
}

// a == b for eq and ne. Text compares with text (trusted or not), numbers
// with numbers, booleans with booleans; an absent value equals only another.
bool Equal(const Value& a, const Value& b, bool& ok, std::string& error) {
  ok = true;
  if (a.IsAbsent() || b.IsAbsent()) return a.IsAbsent() && b.IsAbsent();
  if (IsText(a) && IsText(b)) return a.Text() == b.Text();
  if (a.kind() != b.kind()) {
    ok = false;
    error = fmt::format("incompatible types for comparison: {} and {}", a.KindName(), b.KindName());
    return false;
  }
  switch (a.kind()) {
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kTime:
      return a.AsTime().SameInstant(b.AsTime());
    default:
      ok = false;
      error = fmt::format("{} values cannot be compared", a.KindName());
      return false;
  }
}

// -1, 0 or 1 for lt, le, gt and ge.
bool Order(const Value& a, const Value& b, int& cmp, std::string& error) {
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    cmp = a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
    return true;
  }
  if (IsText(a) && IsText(b)) {
    const int c = a.Text().compare(b.Text());
    cmp = c < 0 ? -1 : c > 0 ? 1 : 0;
    return true;
  }
  if (a.kind() == Value::Kind::kTime && b.kind() == Value::Kind::kTime) {
    const auto d = timeutil::NanosBetween(a.AsTime(), b.AsTime());
    cmp = d < 0 ? -1 : d > 0 ? 1 : 0;
    return true;
  }
  error = fmt::format("incompatible types for comparison: {} and {}", a.KindName(), b.KindName());
  return false;
}

bool Arity(Builtin fn, std::span<const Value> args, std::size_t min, std::size_t max,
           std::string& error) {
  if (args.size() >= min && args.size() <= max) return true;
  if (min == max) {
    error = fmt::format("wrong number of arguments for {}: want {}, got {}", BuiltinName(fn), min,
                        args.size());
  } else {
    error = fmt::format("wrong number of arguments for {}: want at least {}, got {}",
                        BuiltinName(fn), min, args.size());
  }
  return false;
}

}  // namespace

bool CallBuiltin(Builtin fn, std::span<const Value> args, Value& result, std::string& error) {
  constexpr std::size_t kAny = static_cast<std::size_t>(-1);
  switch (fn) {
    case Builtin::kAnd:
    case Builtin::kOr:
      error = "internal error: and/or are evaluated by the executor";
      return false;
    case Builtin::kNot:
      if (!Arity(fn, args, 1, 1, error)) return false;
      result = Value(!args[0].Truth());
      return true;
    case Builtin::kLen: {
      if (!Arity(fn, args, 1, 1, error)) return false;
      const Value& v = args[0];
      if (!IsText(v) && v.kind() != Value::Kind::kList && v.kind() != Value::Kind::kMap) {
        error = fmt::format("len of {}", v.KindName());
        return false;
      }
      result = Value(static_cast<std::int64_t>(v.Len()));
      return true;
    }
    case Builtin::kIndex: {
      if (!Arity(fn, args, 1, kAny, error)) return false;
      Value cur = args[0];
      for (std::size_t i = 1; i < args.size(); ++i) {
        const Value& key = args[i];
        if (cur.kind() == Value::Kind::kList) {
          if (key.kind() != Value::Kind::kInt) {
            error = fmt::format("cannot index a list with {}", key.KindName());
            return false;
          }
          if (key.AsInt() < 0 || static_cast<std::uint64_t>(key.AsInt()) >= cur.Len()) {
            error = fmt::format("index out of range: {}", key.AsInt());
            return false;
          }
          cur = cur.At(static_cast<std::size_t>(key.AsInt()));
        } else if (cur.kind() == Value::Kind::kMap) {
          if (!IsText(key)) {
            error = fmt::format("cannot index a map with {}", key.KindName());
            return false;
          }
          cur = cur.Lookup(key.Text());
        } else {
          error = fmt::format("cannot index {}", cur.KindName());
          return false;
        }
      }
      result = std::move(cur);
      return true;
    }
    case Builtin::kEq: {
      if (!Arity(fn, args, 2, kAny, error)) return false;
      for (std::size_t i = 1; i < args.size(); ++i) {
        bool ok = true;
        const bool eq = Equal(args[0], args[i], ok, error);
        if (!ok) return false;
        if (eq) {
          result = Value(true);
          return true;
        }
      }
      result = Value(false);
      return true;
    }
    case Builtin::kNe: {
      if (!Arity(fn, args, 2, 2, error)) return false;
      bool ok = true;
      const bool eq = Equal(args[0], args[1], ok, error);
      if (!ok) return false;
      result = Value(!eq);
      return true;
    }
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe: {
      if (!Arity(fn, args, 2, 2, error)) return false;
      int cmp = 0;
      if (!Order(args[0], args[1], cmp, error)) return false;
      const bool r = fn == Builtin::kLt   ? cmp < 0
                     : fn == Builtin::kLe ? cmp <= 0
                     : fn == Builtin::kGt ? cmp > 0
                                          : cmp >= 0;
      result = Value(r);
      return true;
    }
    case Builtin::kPrint:
    case Builtin::kPrintln:
    case Builtin::kHtml:
    case Builtin::kJs:
    case Builtin::kUrlquery: {
      std::string text;
      if (fn == Builtin::kPrintln) {
        Sprintln(text, args);
      } else {
        Sprint(text, args);
      }
      if (fn == Builtin::kPrint || fn == Builtin::kPrintln) {
        result = Value(std::move(text));
        return true;
      }
      std::string escaped;
      if (fn == Builtin::kHtml) EscapeHtml(escaped, text);
      if (fn == Builtin::kJs) EscapeJsString(escaped, text, false);
      if (fn == Builtin::kUrlquery) EscapeUrlQuery(escaped, text, true);
      result = Value(std::move(escaped));
      return true;
    }
    case Builtin::kPrintf: {
      if (!Arity(fn, args, 1, kAny, error)) return false;
      if (!IsText(args[0])) {
        error = fmt::format("printf's format must be text, not {}", args[0].KindName());
        return false;
      }
      std::string text;
      Sprintf(text, args[0].Text(), args.subspan(1));
      result = Value(std::move(text));
      return true;
    }
  }
  error = "unknown function";
  return false;
}

}  // namespace tmpl
