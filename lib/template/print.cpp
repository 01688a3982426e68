/*
 * Turns template values into text, appending to a string the caller owns. AppendPrint is the base:
 * it walks a value recursively, and the print, println and printf functions all rely on it.
 * Sprintf reads the format one directive at a time into a Spec and hands it with one operand to
 * FormatOne, which builds the body and passes it to Pad for the width. Misuse never stops the
 * output; a marker starting with "%!" is written in place and formatting goes on.
 */
#include "lib/template/print.h"

#include <fmt/format.h>

#include <iterator>

#include "lib/template/literal.h"

namespace tmpl {
namespace {

void AppendInt(std::string& out, std::int64_t i) {
  fmt::format_to(std::back_inserter(out), "{}", i);
}

// Strings and HTML count alike as text, which decides the spacing in Sprint and the byte-wise hex
// of %x.
bool IsText(const Value& v) {
  return v.kind() == Value::Kind::kString || v.kind() == Value::Kind::kHTML;
}

}  // namespace

// Appends without clearing `out`, which is what lets nested values recurse into the same string.
void AppendPrint(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kAbsent:
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      AppendInt(out, v.AsInt());
      return;
    case Value::Kind::kString:
    case Value::Kind::kHTML:
      out.append(v.Text());
      return;
    case Value::Kind::kTime:
      out += timeutil::Format(v.AsTime());
      return;
    case Value::Kind::kList: {
      out += '[';
      for (std::size_t i = 0; i < v.Len(); ++i) {
        // The separator depends on position alone, so an absent element still leaves its spaces:
        // 1, absent, 3 prints as "[1  3]".
        if (i) out += ' ';
        AppendPrint(out, v.At(i));
      }
      out += ']';
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      // Nothing is sorted here; the order is the one Entries() yields.
      for (const auto& [k, e] : v.Entries()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPrint(out, e);
      }
      out += ']';
      return;
    }
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      for (const Field& f : v.Type().fields) {
        if (!first) out += ' ';
        first = false;
        AppendPrint(out, f.get(v.RecordData()));
      }
      out += '}';
      return;
    }
  }
}

// The result points into `v` or into `scratch`, so both must outlive it and stay unchanged while
// it is used. For text, `scratch` is left as it was.
std::string_view TextOf(const Value& v, std::string& scratch) {
  if (IsText(v)) return v.Text();
  scratch.clear();
  AppendPrint(scratch, v);
  return scratch;
}

// Operands 1, 2, "a", 3 print as "1 2a3": only the first pair has no text in it.
void Sprint(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !IsText(args[i]) && !IsText(args[i - 1])) out += ' ';
    AppendPrint(out, args[i]);
  }
}

void Sprintln(std::string& out, std::span<const Value> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    AppendPrint(out, args[i]);
  }
  out += '\n';
}

namespace {

// One parsed directive. -1 means not given, which for precision differs from 0: %.0s prints no
// characters, %s prints them all.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

// Pads `body` to the width of `spec`; zeros go after a sign.
void Pad(std::string& out, const Spec& spec, std::string_view body, bool numeric) {
  const int len = static_cast<int>(body.size());
  // Also covers a width of -1, and keeps the subtraction below positive before it is cast to
  // unsigned.
  if (spec.width <= len) {
    out.append(body);
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(spec.width - len);
  // Tested before `zero`, so "-" wins when both flags are given.
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // With %06d, -42 has a fill of 3 and becomes "-00042", not "000-42".
    std::size_t sign =
        (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Ignores width and flags. %t given 5 prints "%!t(int=5)".
void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out.append(v.KindName());
  out += '=';
  AppendPrint(out, v);
  out += ')';
}

void FormatInt(std::string& out, const Spec& spec, std::int64_t i, char verb) {
  std::string body;
  const bool negative = i < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 defined, as its magnitude does not
  // fit the signed type. Hex uses the magnitude too, so -255 prints as "-ff".
  const auto magnitude =
      negative ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  std::string digits;
  if (verb == 'x') {
    digits = fmt::format("{:x}", magnitude);
  } else if (verb == 'X') {
    digits = fmt::format("{:X}", magnitude);
  } else {
    digits = fmt::format("{}", magnitude);
  }
  // For integers, precision is a minimum number of digits, not counting the sign.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  if (negative) {
    body = "-";
  } else if (spec.plus) {
    body = "+";
  } else if (spec.space) {
    body = " ";
  }
  if (spec.sharp && verb == 'x') body += "0x";
  if (spec.sharp && verb == 'X') body += "0X";
  body += digits;
  // A given precision turns zero padding off: %08.3d of 7 is five spaces and "007".
  Pad(out, spec, body, spec.precision < 0);
}

// Each verb first settles which kinds it accepts; the others go to BadVerb.
void FormatOne(std::string& out, const Spec& spec, char verb, const Value& v) {
  std::string text;
  switch (verb) {
    case 'v':
      // Integers take the %d path so that sign and zero flags work; other kinds are padded with
      // spaces only.
      if (v.kind() == Value::Kind::kInt) return FormatInt(out, spec, v.AsInt(), 'd');
      AppendPrint(text, v);
      return Pad(out, spec, text, false);
    case 's':
      if (v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kBool)
        return BadVerb(out, verb, v);
      AppendPrint(text, v);
      if (spec.precision >= 0) {
        // Precision counts characters, not bytes.
        std::size_t i = 0;
        // Advances by whole characters, so %.2s of "Čar" stops at byte 3 and keeps "Ča".
        for (int n = 0; n < spec.precision && i < text.size(); ++n) {
          std::size_t len = 0;
          DecodeUtf8(text, i, len);
          i += len;
        }
        text.resize(i);
      }
      return Pad(out, spec, text, false);
    case 'd':
      if (v.kind() != Value::Kind::kInt) return BadVerb(out, verb, v);
      return FormatInt(out, spec, v.AsInt(), 'd');
    case 'x':
    case 'X':
      if (v.kind() == Value::Kind::kInt) return FormatInt(out, spec, v.AsInt(), verb);
      if (IsText(v)) {
        // Two digits per byte, so "Az" gives "417a"; unsigned char keeps bytes from 0x80 up from
        // turning negative.
        for (unsigned char c : v.Text())
          text += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return Pad(out, spec, text, false);
      }
      return BadVerb(out, verb, v);
    case 'q':
      if (v.kind() == Value::Kind::kInt) {
        const auto cp = v.AsInt();
        std::string ch;
        if (cp >= 0 && cp <= 0x10FFFF) AppendUtf8(ch, static_cast<std::uint32_t>(cp));
        std::string quoted;
        AppendQuoted(quoted, ch);
        // A character constant in single quotes.
        text = "'" + quoted.substr(1, quoted.size() - 2) + "'";
        // The escapes were chosen for double quotes. Within single quotes the double quote needs
        // none, and the single quote does.
        if (text == "'\\\"'") text = "'\"'";
        if (text == "'''") text = "'\\''";
        return Pad(out, spec, text, false);
      }
      if (v.kind() == Value::Kind::kBool) return BadVerb(out, verb, v);
      {
        std::string plain;
        AppendPrint(plain, v);
        // Backquoted text has no escapes, so a value containing a backquote falls back to the
        // quoted form.
        if (spec.sharp && plain.find('`') == std::string::npos) {
          text = "`" + plain + "`";
        } else {
          AppendQuoted(text, plain);
        }
      }
      return Pad(out, spec, text, false);
    case 't':
      if (v.kind() != Value::Kind::kBool) return BadVerb(out, verb, v);
      return Pad(out, spec, v.AsBool() ? "true" : "false", false);
    case 'c':
      if (v.kind() != Value::Kind::kInt) return BadVerb(out, verb, v);
      // Checked before the cast, which would otherwise wrap 4294967361 to 65 and print "A".
      if (v.AsInt() >= 0 && v.AsInt() <= 0x10FFFF) {
        AppendUtf8(text, static_cast<std::uint32_t>(v.AsInt()));
      } else {
        AppendUtf8(text, 0xFFFD);
      }
      return Pad(out, spec, text, false);
    default:
      return BadVerb(out, verb, v);
  }
}

}  // namespace

// `i` walks the format and `arg` the operands; a verb or a "*" moves `arg` on by one.
void Sprintf(std::string& out, std::string_view format, std::span<const Value> args) {
  std::size_t arg = 0;
  for (std::size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is always taken here, so %05d means zero
    // padding and width 5.
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == '0') {
        spec.zero = true;
      } else if (f == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Reads a width or precision from digits or, for "*", from the next operand, limited to 0
    // through 10000. With neither present `into` keeps its value; an operand that is no integer is
    // used up all the same.
    auto number = [&](int& into) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (arg < args.size() && args[arg].kind() == Value::Kind::kInt) {
          const auto n = args[arg++].AsInt();
          into = n < 0 ? 0 : (n > 10000 ? 10000 : static_cast<int>(n));
        } else {
          out += "%!(BADWIDTH)";
          if (arg < args.size()) ++arg;
        }
        return;
      }
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = (into < 0 ? 0 : into) * 10 + (format[i] - '0');
        if (into > 10000) into = 10000;  // a width no page needs, and a bounded buffer
        ++i;
      }
    };
    number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // Set first, so that a lone "." means precision 0.
      spec.precision = 0;
      number(spec.precision);
    }
    // The format ended inside a directive: "100%" prints as "100%!(NOVERB)". Leftover operands are
    // still reported below.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, spec, verb, args[arg++]);
  }
  // Operands 1 and 2 for "%d" print as "1%!(EXTRA int=2)".
  if (arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      out.append(args[k].KindName());
      out += '=';
      AppendPrint(out, args[k]);
    }
    out += ')';
  }
}

}  // namespace tmpl
