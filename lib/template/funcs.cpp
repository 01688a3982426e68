/*
 * Runs one predefined template function on arguments that are already evaluated and returns a new
 * Value or a kTemplate error. CallBuiltin switches on the function, checks the argument count with
 * Arity before it reads an argument by position, then leaves comparisons to Equal and Order and
 * text output to the print and escape helpers. Failed builds the errors, and they travel up
 * unchanged as std::unexpected. Nothing is kept between calls, and the arguments are only read.
 */
#include "lib/template/funcs.h"

#include <fmt/format.h>

#include "lib/template/escapers.h"
#include "lib/template/print.h"

namespace tmpl {
namespace {

bool IsText(const Value& v) {
  return v.kind() == Value::Kind::kString || v.kind() == Value::Kind::kHTML;
}

std::unexpected<base::Error> Failed(std::string text) {
  return base::Fail(base::ErrorCode::kTemplate, std::move(text));
}

// a == b for eq and ne. Text compares with text (trusted or not), numbers
// with numbers, booleans with booleans; an absent value equals only another.
base::Result<bool> Equal(const Value& a, const Value& b) {
  // Absent values are settled before the kind check, so comparing an absent value with 5 gives
  // false, not a type error.
  if (a.IsAbsent() || b.IsAbsent()) return a.IsAbsent() && b.IsAbsent();
  if (IsText(a) && IsText(b)) return a.Text() == b.Text();
  // Past this test both kinds are the same, so the switch may read both sides with one accessor.
  if (a.kind() != b.kind()) {
    return Failed(
        fmt::format("incompatible types for comparison: {} and {}", a.KindName(), b.KindName()));
  }
  switch (a.kind()) {
    case Value::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Kind::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Kind::kTime:
      return a.AsTime().SameInstant(b.AsTime());
    default:
      return Failed(fmt::format("{} values cannot be compared", a.KindName()));
  }
}

// -1, 0 or 1 for lt, le, gt and ge.
base::Result<int> Order(const Value& a, const Value& b) {
  if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt) {
    return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt() ? 1 : 0;
  }
  if (IsText(a) && IsText(b)) {
    // Text is ordered character by character, so "10" comes before "9". Only the sign of compare
    // counts, as its size is unspecified.
    const int c = a.Text().compare(b.Text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.kind() == Value::Kind::kTime && b.kind() == Value::Kind::kTime) {
    const auto d = timeutil::NanosBetween(a.AsTime(), b.AsTime());
    return d < 0 ? -1 : d > 0 ? 1 : 0;
  }
  // Booleans, lists and maps have no order and fail here, even when both sides are of one kind.
  return Failed(
      fmt::format("incompatible types for comparison: {} and {}", a.KindName(), b.KindName()));
}

// Both bounds are inclusive. The "at least" wording fits because callers pass either min == max or
// an unlimited max.
base::Result<> Arity(Builtin fn, std::span<const Value> args, std::size_t min, std::size_t max) {
  if (args.size() >= min && args.size() <= max) return {};
  if (min == max) {
    return Failed(fmt::format("wrong number of arguments for {}: want {}, got {}", BuiltinName(fn),
                              min, args.size()));
  }
  return Failed(fmt::format("wrong number of arguments for {}: want at least {}, got {}",
                            BuiltinName(fn), min, args.size()));
}

}  // namespace

base::Result<Value> CallBuiltin(Builtin fn, std::span<const Value> args) {
  // The largest size_t, so the upper bound never rejects a call.
  constexpr std::size_t kAny = static_cast<std::size_t>(-1);
  switch (fn) {
    case Builtin::kAnd:
    case Builtin::kOr:
      return Failed("internal error: and/or are evaluated by the executor");
    case Builtin::kNot:
      if (auto ok = Arity(fn, args, 1, 1); !ok) return std::unexpected(ok.error());
      return Value(!args[0].Truth());
    case Builtin::kLen: {
      if (auto ok = Arity(fn, args, 1, 1); !ok) return std::unexpected(ok.error());
      const Value& v = args[0];
      if (!IsText(v) && v.kind() != Value::Kind::kList && v.kind() != Value::Kind::kMap) {
        return Failed(fmt::format("len of {}", v.KindName()));
      }
      return Value(static_cast<std::int64_t>(v.Len()));
    }
    case Builtin::kIndex: {
      // One argument is enough: with no keys the loop is skipped and the value itself comes back.
      // Each key then steps one level down, so index m "a" 2 looks up "a" in m and takes element 2
      // of that list.
      if (auto ok = Arity(fn, args, 1, kAny); !ok) return std::unexpected(ok.error());
      Value cur = args[0];
      for (std::size_t i = 1; i < args.size(); ++i) {
        const Value& key = args[i];
        if (cur.kind() == Value::Kind::kList) {
          if (key.kind() != Value::Kind::kInt) {
            return Failed(fmt::format("cannot index a list with {}", key.KindName()));
          }
          // A list of 3 accepts 0 to 2. The sign is tested first, so the cast to unsigned sees no
          // negative number.
          if (key.AsInt() < 0 || static_cast<std::uint64_t>(key.AsInt()) >= cur.Len()) {
            return Failed(fmt::format("index out of range: {}", key.AsInt()));
          }
          cur = cur.At(static_cast<std::size_t>(key.AsInt()));
        } else if (cur.kind() == Value::Kind::kMap) {
          if (!IsText(key)) {
            return Failed(fmt::format("cannot index a map with {}", key.KindName()));
          }
          cur = cur.Lookup(key.Text());
        } else {
          return Failed(fmt::format("cannot index {}", cur.KindName()));
        }
      }
      return cur;
    }
    case Builtin::kEq: {
      if (auto ok = Arity(fn, args, 2, kAny); !ok) return std::unexpected(ok.error());
      // The first argument is compared with each later one until one matches. An error counts only
      // if it is reached: eq 1 1 "x" is true, while eq 1 "x" 1 fails.
      for (std::size_t i = 1; i < args.size(); ++i) {
        const auto eq = Equal(args[0], args[i]);
        if (!eq) return std::unexpected(eq.error());
        if (*eq) return Value(true);
      }
      return Value(false);
    }
    case Builtin::kNe: {
      if (auto ok = Arity(fn, args, 2, 2); !ok) return std::unexpected(ok.error());
      const auto eq = Equal(args[0], args[1]);
      if (!eq) return std::unexpected(eq.error());
      return Value(!*eq);
    }
    case Builtin::kLt:
    case Builtin::kLe:
    case Builtin::kGt:
    case Builtin::kGe: {
      if (auto ok = Arity(fn, args, 2, 2); !ok) return std::unexpected(ok.error());
      const auto order = Order(args[0], args[1]);
      if (!order) return std::unexpected(order.error());
      const int cmp = *order;
      const bool r = fn == Builtin::kLt   ? cmp < 0
                     : fn == Builtin::kLe ? cmp <= 0
                     : fn == Builtin::kGt ? cmp > 0
                                          : cmp >= 0;
      return Value(r);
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
      if (fn == Builtin::kPrint || fn == Builtin::kPrintln) return Value(std::move(text));
      // The arguments were joined into one text before escaping, so markup from an HTML argument
      // is escaped with the rest, and the result is a plain string, not HTML.
      std::string escaped;
      if (fn == Builtin::kHtml) EscapeHtml(escaped, text);
      if (fn == Builtin::kJs) EscapeJsString(escaped, text, false);
      if (fn == Builtin::kUrlquery) EscapeUrlQuery(escaped, text, true);
      return Value(std::move(escaped));
    }
    case Builtin::kPrintf: {
      if (auto ok = Arity(fn, args, 1, kAny); !ok) return std::unexpected(ok.error());
      if (!IsText(args[0])) {
        return Failed(fmt::format("printf's format must be text, not {}", args[0].KindName()));
      }
      std::string text;
      Sprintf(text, args[0].Text(), args.subspan(1));
      return Value(std::move(text));
    }
  }
  // Reached only when fn holds none of the listed enumerators.
  return Failed("unknown function");
}

}  // namespace tmpl
