// The JavaScript scanner: follows strings, template literals, regular
// expressions and comments, and whether a "/" divides or starts a regular
// expression; in a script element it drops comments and defuses the
// markers that would end the element early.
#include <algorithm>
#include <cstdint>

#include "lib/template/literal.h"
#include "lib/template/scan.h"

namespace tmpl::scan {
namespace {

// JavaScript white space and line terminators beyond ASCII, as UTF-8.
std::size_t JsUnicodeSpace(std::string_view s, std::size_t i, bool* line_terminator) {
  const auto b = static_cast<unsigned char>(s[i]);
  // ASCII bytes return before *line_terminator is written, so a caller has to set it to false
  // first.
  if (b < 0x80) return 0;
  std::size_t len = 0;
  // The result is a length in bytes, so a caller can step over the whole character: U+00A0 gives 2
  // and U+2028 gives 3.
  const std::uint32_t cp = DecodeUtf8(s, i, len);
  *line_terminator = cp == 0x2028 || cp == 0x2029;
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
      cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF) {
    return len;
  }
  return 0;
}

bool IsJsLineTerminator(char c) { return c == '\n' || c == '\r'; }
bool IsJsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || IsJsLineTerminator(c);
}
bool IsJsWordByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '_' || c == '$' || c == '\\' || b >= 0x80;
}

// Keywords after which a "/" starts a regular expression.
bool IsRegexpPrecedingKeyword(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "await",      "break", "case", "continue", "delete", "do",  "else",   "finally", "in",
      "instanceof", "new",   "of",   "return",   "throw",  "try", "typeof", "void",    "yield",
  };
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

}  // namespace

bool CodeScanner::IsScriptMarker(std::size_t i) const {
  const std::string_view rest = s_.substr(i);
  for (std::string_view marker : {"<script", "</script", "<!--"}) {
    // Only as much of the marker as the text still holds is compared, so a text that ends inside
    // one counts as a match: "<scr" at the end does, since what follows could complete it, while
    // "<b" does not.
    const std::size_t n = std::min(rest.size(), marker.size());
    if (HasFold(rest, 0, marker.substr(0, n))) return true;
  }
  return false;
}

// Resumes from the state in c_, so a string or comment still open when the text ends stays open
// for the next call. Returns the index of the end tag, the place where a fault stopped the scan,
// or the end of the text.
std::size_t CodeScanner::Js(std::size_t i) {
  while (i < s_.size() && !fault) {
    const char ch = s_[i];
    if (Body() && ch == '<' && IsEndTag(s_, i, "script")) {
      // In any state but a string, the browser ends the script here; in a
      // string, the "<" is written as \x3C below so that it does not.
      if (c_.state != State::kJSDqStr && c_.state != State::kJSSqStr &&
          c_.state != State::kJSTmplLit && c_.state != State::kJSRegexp) {
        return i;
      }
    }
    switch (c_.state) {
      case State::kJS:
        i = JsCode(i);
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
      case State::kJSTmplLit:
      case State::kJSRegexp: {
        // The backslash and the byte after it are handled as a pair, so an escaped quote or slash
        // does not close the literal.
        if (ch == '\\' && i + 1 < s_.size()) {
          // "\<" means "<" as well, and must not hide a marker from the browser.
          if (s_[i + 1] == '<' && Body() && IsScriptMarker(i + 1)) {
            Emit("\\x3C");
          } else {
            Emit(s_.substr(i, 2));
          }
          i += 2;
          break;
        }
        if (ch == '<' && Body() && IsScriptMarker(i)) {
          // Only the "<" is replaced; the rest of the marker passes through on later turns, so
          // "</script" comes out as "\x3C/script".
          Emit("\\x3C");
          ++i;
          break;
        }
        Emit(ch);
        ++i;
        if (c_.state == State::kJSDqStr && ch == '"') {
          c_.state = State::kJS, c_.js = JsCtx::kDivOp;
        } else if (c_.state == State::kJSSqStr && ch == '\'') {
          c_.state = State::kJS, c_.js = JsCtx::kDivOp;
        } else if (c_.state == State::kJSTmplLit) {
          if (ch == '`') {
            c_.state = State::kJS, c_.js = JsCtx::kDivOp;
          } else if (ch == '$' && i < s_.size() && s_[i] == '{') {
            Emit('{');
            ++i;
            // depth is also the index of the next entry in braces, so the limit is checked before
            // that entry is written.
            if (c_.depth == kMaxTemplateLiteralDepth) {
              fault = Fault{i, "template literals nested too deeply"};
              break;
            }
            // The "{" of "${" is not counted, so a "}" met while the count is 0 is the one that
            // closes the substitution.
            c_.braces[c_.depth++] = 0;
            c_.state = State::kJS, c_.js = JsCtx::kRegexp;
          }
        } else if (c_.state == State::kJSRegexp) {
          // A "/" inside a class does not end the expression: in /[/]x/ the second slash is passed
          // over and the third closes it.
          if (ch == '[') c_.regexp_class = true;
          if (ch == ']') c_.regexp_class = false;
          if (ch == '/' && !c_.regexp_class) c_.state = State::kJS, c_.js = JsCtx::kDivOp;
        }
        break;
      }
      case State::kJSBlockCmt:
        if (s_.substr(i, 2) == "*/") {
          // The comment is dropped; what stays must keep tokens apart and,
          // where the comment held a line break, keep that line break.
          c_.state = State::kJS;
          Emit(comment_newline_ ? '\n' : ' ');
          comment_newline_ = false;
          i += 2;
        } else {
          bool terminator = false;
          const std::size_t u = JsUnicodeSpace(s_, i, &terminator);
          // Besides choosing what replaces the comment, a line break inside it lets a "-->" right
          // after the comment start a line comment.
          if (IsJsLineTerminator(ch) || terminator) line_start_ = comment_newline_ = true;
          i += u && terminator ? u : 1;
        }
        break;
      case State::kJSLineCmt: {
        bool terminator = false;
        const std::size_t u = JsUnicodeSpace(s_, i, &terminator);
        if (IsJsLineTerminator(ch) || terminator) {
          // c_.js keeps its value from before the comment, so a "/" on the next line reads as if
          // the comment were absent. The line break itself is emitted because JavaScript may end a
          // statement there.
          c_.state = State::kJS;
          line_start_ = true;
          const std::size_t len = u ? u : 1;
          Emit(s_.substr(i, len));
          i += len;
        } else {
          ++i;
        }
        break;
      }
      default:
        return s_.size();
    }
  }
  return i;
}

// Handles one token or one white space character and returns the index after it. It either sets
// c_.js for the next "/" or changes c_.state, and then Js carries on in the new state.
std::size_t CodeScanner::JsCode(std::size_t i) {
  const char ch = s_[i];
  bool terminator = false;
  if (IsJsAsciiSpace(ch)) {
    if (IsJsLineTerminator(ch)) line_start_ = true;
    Emit(ch);
    return i + 1;
  }
  if (std::size_t u = JsUnicodeSpace(s_, i, &terminator)) {
    // White space beyond ASCII does not decide what a "/" means, either.
    if (terminator) line_start_ = true;
    Emit(s_.substr(i, u));
    return i + u;
  }
  // A token ends the start of the line, so the flag is cleared here; a block comment is not a
  // token and puts the old value back.
  const bool at_line_start = line_start_;
  line_start_ = false;
  switch (ch) {
    case '"':
      c_.state = State::kJSDqStr;
      Emit(ch);
      return i + 1;
    case '\'':
      c_.state = State::kJSSqStr;
      Emit(ch);
      return i + 1;
    case '`':
      c_.state = State::kJSTmplLit;
      Emit(ch);
      return i + 1;
    case '/':
      if (s_.substr(i, 2) == "/*") {
        c_.state = State::kJSBlockCmt;
        line_start_ = at_line_start;
        return i + 2;
      }
      if (s_.substr(i, 2) == "//") {
        c_.state = State::kJSLineCmt;
        return i + 2;
      }
      // The index comes back unmoved; it is the fault that ends the loop in Js.
      if (c_.js == JsCtx::kUnknown) {
        fault = Fault{i, "'/' could start a division or a regular expression here"};
        return i;
      }
      Emit(ch);
      if (c_.js == JsCtx::kRegexp) {
        c_.state = State::kJSRegexp;
        c_.regexp_class = false;
      } else {
        // A division needs a right operand, so in "a / /b/" the second slash opens a regular
        // expression.
        c_.js = JsCtx::kRegexp;
      }
      return i + 1;
    case '<':
      if (s_.substr(i, 4) == "<!--") {
        c_.state = State::kJSLineCmt;  // an HTML-like comment
        return i + 4;
      }
      break;
    case '-':
      // "-->" is a comment only as the first token of a line; elsewhere, as in "n-->0", it is a
      // decrement and a comparison.
      if (at_line_start && s_.substr(i, 3) == "-->") {
        c_.state = State::kJSLineCmt;
        return i + 3;
      }
      // Taken as one token so that "n-- / 2" is a division; a single "-" would make the slash
      // start a regular expression.
      if (s_.substr(i, 2) == "--") {
        Emit("--");
        c_.js = JsCtx::kDivOp;
        return i + 2;
      }
      break;
    case '+':
      if (s_.substr(i, 2) == "++") {
        Emit("++");
        c_.js = JsCtx::kDivOp;
        return i + 2;
      }
      break;
    case '{':
      if (c_.depth > 0) {
        if (c_.braces[c_.depth - 1] == 255) {
          fault = Fault{i, "braces nested too deeply inside a template literal"};
          return i;
        }
        ++c_.braces[c_.depth - 1];
      }
      Emit(ch);
      c_.js = JsCtx::kRegexp;
      return i + 1;
    case '}':
      Emit(ch);
      if (c_.depth > 0) {
        // In `${{a:1}}` the inner "{" raises the count to 1, the first "}" lowers it to 0 and the
        // second ends the substitution.
        if (c_.braces[c_.depth - 1] == 0) {
          // The end of a ${ } substitution: back inside the template literal.
          --c_.depth;
          c_.state = State::kJSTmplLit;
          return i + 1;
        }
        --c_.braces[c_.depth - 1];
      }
      c_.js = JsCtx::kRegexp;
      return i + 1;
    case ')':
    case ']':
      Emit(ch);
      c_.js = JsCtx::kDivOp;
      return i + 1;
    default:
      break;
  }
  if (IsJsWordByte(ch) || (ch == '.' && i + 1 < s_.size() && IsAsciiDigit(s_[i + 1]))) {
    std::size_t j = i;
    const bool number = IsAsciiDigit(ch) || ch == '.';
    // The run is read whole, so "returned" is not mistaken for "return", and a number keeps its
    // dots, so 1.5 is one token.
    while (j < s_.size()) {
      bool t = false;
      if (JsUnicodeSpace(s_, j, &t)) break;
      if (!IsJsWordByte(s_[j]) && !(number && s_[j] == '.')) break;
      ++j;
    }
    const std::string_view word = s_.substr(i, j - i);
    c_.js = !number && IsRegexpPrecedingKeyword(word) ? JsCtx::kRegexp : JsCtx::kDivOp;
    Emit(word);
    return j;
  }
  // Any other punctuator: an operand follows, so "/" starts a regexp.
  Emit(ch);
  c_.js = JsCtx::kRegexp;
  return i + 1;
}

}  // namespace tmpl::scan
