#include "lib/template/transition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "lib/base/ascii.h"
#include "lib/template/literal.h"

namespace tmpl {
namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return base::AsciiLower(c); }
std::string ToLower(std::string_view s) { return base::AsciiLower(s); }

// Whether s[i..] starts with `word` (lower case), ignoring ASCII case.
bool HasFold(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

// "</name" at s[i], ending where a tag name ends (or where the text ends).
bool IsEndTag(std::string_view s, std::size_t i, std::string_view name) {
  if (s.substr(i, 2) != "</" || !HasFold(s, i + 2, name)) return false;
  const std::size_t after = i + 2 + name.size();
  return after == s.size() || IsHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>';
}

struct ElementName {
  std::string_view name;
  Element element;
};
constexpr ElementName kElements[] = {
    {"script", Element::kScript},     {"style", Element::kStyle},
    {"textarea", Element::kTextarea}, {"title", Element::kTitle},
    {"xmp", Element::kXmp},           {"iframe", Element::kIframe},
    {"noembed", Element::kNoembed},   {"noframes", Element::kNoframes},
    {"noscript", Element::kNoscript}, {"meta", Element::kMeta},
};

Element ElementFor(std::string_view lower_name) {
  for (const auto& e : kElements) {
    if (e.name == lower_name) return e.element;
  }
  return Element::kNone;
}

// The end tag that closes an element's content.
std::string_view EndTagName(Element e) {
  if (e == Element::kScriptData) return "script";
  for (const auto& x : kElements) {
    if (x.element == e) return x.name;
  }
  return "";
}

constexpr std::string_view kUrlAttrs[] = {
    "action", "archive",    "background", "cite", "classid",  "codebase", "data",
    "dynsrc", "formaction", "href",       "icon", "longdesc", "lowsrc",   "manifest",
    "ping",   "poster",     "profile",    "src",  "usemap",   "xmlns",
};

AttrKind AttrKindFor(Element element, std::string_view name) {
  if (element == Element::kMeta || element == Element::kMetaRefresh) {
    if (name == "content") return AttrKind::kMetaContent;
  }
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    // xlink:href and the like: the local name decides.
    if (name.substr(0, colon) == "xmlns") return AttrKind::kURL;
    name.remove_prefix(colon + 1);
  }
  if (name.starts_with("on")) return AttrKind::kScript;
  if (name == "style") return AttrKind::kStyle;
  if (name == "srcset" || name == "imagesrcset") return AttrKind::kSrcset;
  if (name == "srcdoc") return AttrKind::kSrcdoc;
  for (auto u : kUrlAttrs) {
    if (u == name) return AttrKind::kURL;
  }
  if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos ||
      name.find("url") != std::string_view::npos) {
    return AttrKind::kURL;
  }
  return AttrKind::kNone;
}

// Script types whose content the browser runs as JavaScript or parses as
// JSON; an empty type (or one of only white space) is JavaScript.
bool IsScriptType(std::string_view type) {
  std::string t = ToLower(type);
  if (auto semi = t.find(';'); semi != std::string::npos) t.resize(semi);
  const auto first = t.find_first_not_of(" \t\n\f\r");
  if (first == std::string::npos) return true;
  t = t.substr(first, t.find_last_not_of(" \t\n\f\r") - first + 1);
  static constexpr std::string_view kTypes[] = {
      "text/javascript",
      "application/javascript",
      "application/ecmascript",
      "application/x-javascript",
      "application/x-ecmascript",
      "text/ecmascript",
      "text/jscript",
      "text/livescript",
      "text/x-javascript",
      "text/x-ecmascript",
      "module",
      "application/json",
      "application/ld+json",
      "importmap",
      "speculationrules",
      "text/javascript1.0",
      "text/javascript1.1",
      "text/javascript1.2",
      "text/javascript1.3",
      "text/javascript1.4",
      "text/javascript1.5",
  };
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

// JavaScript white space and line terminators beyond ASCII, as UTF-8.
std::size_t JsUnicodeSpace(std::string_view s, std::size_t i, bool* line_terminator) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 0;
  std::size_t len = 0;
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

bool IsJsState(State s) {
  return s == State::kJS || s == State::kJSDqStr || s == State::kJSSqStr ||
         s == State::kJSTmplLit || s == State::kJSRegexp || s == State::kJSBlockCmt ||
         s == State::kJSLineCmt;
}
bool IsCssState(State s) {
  return s == State::kCSS || s == State::kCSSDqStr || s == State::kCSSSqStr ||
         s == State::kCSSDqURL || s == State::kCSSSqURL || s == State::kCSSURL ||
         s == State::kCSSBlockCmt;
}

struct Fault {
  std::size_t offset;
  std::string message;
};

// Tracks the part of a URL that text at the current point belongs to.
void AdvanceUrl(Context& c, char ch) {
  if (ch == '?' || ch == '#') {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone && !IsHtmlSpace(ch)) {
    c.url = UrlPart::kPreQuery;
  }
}

// Walks JavaScript or CSS. In an element body (`out` set) it writes what to
// emit and stops at the element's end tag; in an attribute value (the text
// already decoded) it only follows the context.
class CodeScanner {
 public:
  CodeScanner(Context& c, std::string_view s, std::string* out, bool line_start)
      : c_(c), s_(s), out_(out), line_start_(line_start) {}

  // Returns where scanning stopped: the end of the text, or the "<" of the
  // end tag in an element body.
  std::size_t Js(std::size_t i);
  std::size_t Css(std::size_t i);

  std::optional<Fault> fault;

 private:
  void Emit(std::string_view t) {
    if (out_) out_->append(t);
  }
  void Emit(char ch) {
    if (out_) out_->push_back(ch);
  }
  bool Body() const { return out_ != nullptr; }
  // Where `<` starts one of the markers that JavaScript text in a script
  // element must not carry as written.
  bool IsScriptMarker(std::size_t i) const {
    return HasFold(s_, i, "<script") || HasFold(s_, i, "</script") || s_.substr(i, 4) == "<!--";
  }
  std::size_t JsCode(std::size_t i);

  Context& c_;
  std::string_view s_;
  std::string* out_;
  bool line_start_;
  bool comment_newline_ = false;
};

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
            if (c_.depth == kMaxTemplateLiteralDepth) {
              fault = Fault{i, "template literals nested too deeply"};
              break;
            }
            c_.braces[c_.depth++] = 0;
            c_.state = State::kJS, c_.js = JsCtx::kRegexp;
          }
        } else if (c_.state == State::kJSRegexp) {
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
          if (IsJsLineTerminator(ch) || terminator) line_start_ = comment_newline_ = true;
          i += u && terminator ? u : 1;
        }
        break;
      case State::kJSLineCmt: {
        bool terminator = false;
        const std::size_t u = JsUnicodeSpace(s_, i, &terminator);
        if (IsJsLineTerminator(ch) || terminator) {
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
      if (c_.js == JsCtx::kUnknown) {
        fault = Fault{i, "'/' could start a division or a regular expression here"};
        return i;
      }
      Emit(ch);
      if (c_.js == JsCtx::kRegexp) {
        c_.state = State::kJSRegexp;
        c_.regexp_class = false;
      } else {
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
      if (at_line_start && s_.substr(i, 3) == "-->") {
        c_.state = State::kJSLineCmt;
        return i + 3;
      }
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

std::size_t CodeScanner::Css(std::size_t i) {
  while (i < s_.size()) {
    const char ch = s_[i];
    if (Body() && ch == '<' && IsEndTag(s_, i, "style") && c_.state != State::kCSSBlockCmt)
      return i;
    switch (c_.state) {
      case State::kCSS:
        if (s_.substr(i, 2) == "/*") {
          c_.state = State::kCSSBlockCmt;
          i += 2;
          continue;
        }
        if (ch == '\\' && i + 1 < s_.size() && s_[i + 1] != '<') {
          Emit(s_.substr(i, 2));
          i += 2;
          continue;
        }
        if (ch == '"') c_.state = State::kCSSDqStr;
        if (ch == '\'') c_.state = State::kCSSSqStr;
        if (HasFold(s_, i, "url(") &&
            (i == 0 || !(IsAsciiAlpha(s_[i - 1]) || IsAsciiDigit(s_[i - 1]) || s_[i - 1] == '-' ||
                         s_[i - 1] == '_'))) {
          std::size_t j = i + 4;
          while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
          c_.url = UrlPart::kNone;
          if (j < s_.size() && s_[j] == '"') {
            c_.state = State::kCSSDqURL, ++j;
          } else if (j < s_.size() && s_[j] == '\'') {
            c_.state = State::kCSSSqURL, ++j;
          } else {
            c_.state = State::kCSSURL;
          }
          Emit(s_.substr(i, j - i));
          i = j;
          continue;
        }
        Emit(ch);
        ++i;
        continue;
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL: {
        if (ch == '\\' && i + 1 < s_.size() && s_[i + 1] != '<') {
          Emit(s_.substr(i, 2));
          if (c_.state != State::kCSSDqStr && c_.state != State::kCSSSqStr &&
              c_.url == UrlPart::kNone) {
            c_.url = UrlPart::kPreQuery;
          }
          i += 2;
          continue;
        }
        Emit(ch);
        ++i;
        const bool dq = c_.state == State::kCSSDqStr || c_.state == State::kCSSDqURL;
        const bool sq = c_.state == State::kCSSSqStr || c_.state == State::kCSSSqURL;
        if ((dq && ch == '"') || (sq && ch == '\'') || (c_.state == State::kCSSURL && ch == ')') ||
            ((dq || sq) && (ch == '\n' || ch == '\r' || ch == '\f'))) {
          c_.state = State::kCSS;
          c_.url = UrlPart::kNone;
        } else if (c_.state == State::kCSSDqURL || c_.state == State::kCSSSqURL ||
                   c_.state == State::kCSSURL) {
          AdvanceUrl(c_, ch);
        }
        continue;
      }
      case State::kCSSBlockCmt:
        if (s_.substr(i, 2) == "*/") {
          c_.state = State::kCSS;
          Emit(' ');
          i += 2;
        } else {
          ++i;
        }
        continue;
      default:
        return s_.size();
    }
  }
  return i;
}

// The whole walk over one piece of template text.
class Walker {
 public:
  Walker(const Context& c, std::string_view s)
      : c_(c), s_(s), name_continues_(c.state == State::kAttrName) {}

  std::optional<Fault> Run() {
    while (i_ < s_.size() && !fault_) {
      switch (c_.state) {
        case State::kText:
          Text();
          break;
        case State::kTag:
          Tag();
          break;
        case State::kAttrName:
          AttrName();
          break;
        case State::kAfterName:
          AfterName();
          break;
        case State::kBeforeValue:
          BeforeValue();
          break;
        case State::kHTMLComment:
          Comment();
          break;
        case State::kRCDATA:
          RawText();
          break;
        default:
          if (c_.delim != Delim::kNone) {
            AttrValue();
          } else if (IsJsState(c_.state)) {
            Body(true);
          } else if (IsCssState(c_.state)) {
            Body(false);
          } else {
            return Fault{i_, "internal error: unexpected context"};
          }
      }
      name_continues_ = false;
    }
    return std::move(fault_);
  }

  Context c_;
  std::string out_;

 private:
  void Text() {
    const std::size_t lt = s_.find('<', i_);
    if (lt == std::string_view::npos) {
      out_.append(s_.substr(i_));
      i_ = s_.size();
      return;
    }
    out_.append(s_.substr(i_, lt - i_));
    i_ = lt;
    if (s_.substr(i_, 4) == "<!--") {
      c_.state = State::kHTMLComment;
      i_ += 4;
      // "<!-->" and "<!--->" are whole comments.
      if (s_.substr(i_, 1) == ">") {
        c_.state = State::kText, i_ += 1;
      } else if (s_.substr(i_, 2) == "->") {
        c_.state = State::kText, i_ += 2;
      }
      return;
    }
    const bool end_tag = s_.substr(i_, 2) == "</";
    const std::size_t name_start = i_ + (end_tag ? 2 : 1);
    if (name_start >= s_.size() || !IsAsciiAlpha(s_[name_start])) {
      out_ += '<';
      ++i_;
      return;
    }
    std::size_t j = name_start;
    while (j < s_.size() && !IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    Element e =
        end_tag ? Element::kNone : ElementFor(ToLower(s_.substr(name_start, j - name_start)));
    if (e == Element::kMeta) {
      // <meta http-equiv="refresh" content="0; url=..."> carries a URL; the
      // attributes may come in either order, so look ahead in the tag.
      const std::size_t close = s_.find('>', j);
      const std::string tag =
          ToLower(s_.substr(j, close == std::string_view::npos ? s_.npos : close - j));
      if (tag.find("http-equiv") != std::string::npos && tag.find("refresh") != std::string::npos) {
        e = Element::kMetaRefresh;
      }
    }
    out_.append(s_.substr(i_, j - i_));
    i_ = j;
    c_ = Context{};
    c_.state = State::kTag;
    c_.element = e;
  }

  void Tag() {
    const char ch = s_[i_];
    if (IsHtmlSpace(ch) || ch == '/') {
      out_ += ch;
      ++i_;
      return;
    }
    if (ch == '>') {
      out_ += ch;
      ++i_;
      const Element e = c_.element;
      c_ = Context{};
      switch (e) {
        case Element::kScript:
          c_.state = State::kJS;
          c_.element = e;
          line_start_ = true;
          break;
        case Element::kStyle:
          c_.state = State::kCSS;
          c_.element = e;
          break;
        case Element::kScriptData:
        case Element::kTextarea:
        case Element::kTitle:
        case Element::kXmp:
        case Element::kIframe:
        case Element::kNoembed:
        case Element::kNoframes:
        case Element::kNoscript:
          c_.state = State::kRCDATA;
          c_.element = e;
          break;
        default:
          break;
      }
      return;
    }
    c_.state = State::kAttrName;
  }

  void AttrName() {
    std::size_t j = i_;
    while (j < s_.size() && !IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>' &&
           (s_[j] != '=' || j == i_)) {
      ++j;
    }
    if (name_continues_ && j > i_) {
      fault_ = Fault{i_, "an attribute name is split by an action or a comment"};
      return;
    }
    const std::string name = ToLower(s_.substr(i_, j - i_));
    out_.append(s_.substr(i_, j - i_));
    if (j > i_) c_.attr = AttrKindFor(c_.element, name);
    if (c_.element == Element::kScript && name == "type" && !IsScriptType(LookAheadValue(j))) {
      c_.element = Element::kScriptData;
    }
    i_ = j;
    if (j < s_.size()) c_.state = State::kAfterName;
  }

  // The value of the attribute whose name ends at `j`, when the whole of it
  // stands in this text; the empty value otherwise.
  std::string_view LookAheadValue(std::size_t j) const {
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    if (j >= s_.size() || s_[j] != '=') return "";
    ++j;
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    if (j >= s_.size()) return "";
    if (s_[j] == '"' || s_[j] == '\'') {
      const std::size_t close = s_.find(s_[j], j + 1);
      if (close == std::string_view::npos) return "";
      return s_.substr(j + 1, close - j - 1);
    }
    std::size_t k = j;
    while (k < s_.size() && !IsHtmlSpace(s_[k]) && s_[k] != '>') ++k;
    return s_.substr(j, k - j);
  }

  void AfterName() {
    const char ch = s_[i_];
    if (IsHtmlSpace(ch)) {
      out_ += ch;
      ++i_;
    } else if (ch == '=') {
      out_ += ch;
      ++i_;
      c_.state = State::kBeforeValue;
    } else {
      c_.state = State::kTag;
      c_.attr = AttrKind::kNone;
    }
  }

  void BeforeValue() {
    const char ch = s_[i_];
    if (IsHtmlSpace(ch)) {
      out_ += ch;
      ++i_;
      return;
    }
    if (ch == '>') {
      c_.state = State::kTag;
      c_.attr = AttrKind::kNone;
      return;
    }
    Delim d = Delim::kSpaceOrTagEnd;
    if (ch == '"' || ch == '\'') {
      d = ch == '"' ? Delim::kDoubleQuote : Delim::kSingleQuote;
      out_ += ch;
      ++i_;
    }
    EnterValue(c_, d);
  }

  void AttrValue() {
    std::size_t end = s_.size();
    if (c_.delim == Delim::kDoubleQuote || c_.delim == Delim::kSingleQuote) {
      end = std::min(end, s_.find(c_.delim == Delim::kDoubleQuote ? '"' : '\'', i_));
    } else {
      for (std::size_t k = i_; k < s_.size(); ++k) {
        if (IsHtmlSpace(s_[k]) || s_[k] == '>') {
          end = k;
          break;
        }
      }
    }
    const std::string_view raw = s_.substr(i_, end - i_);
    out_.append(raw);
    std::string decoded;
    DecodeEntities(raw, decoded);
    if (IsJsState(c_.state) || IsCssState(c_.state)) {
      CodeScanner code(c_, decoded, nullptr, false);
      if (IsJsState(c_.state)) {
        code.Js(0);
      } else {
        code.Css(0);
      }
      if (code.fault) {
        fault_ = Fault{i_, code.fault->message};
        return;
      }
    } else if (c_.state == State::kURL) {
      for (char ch : decoded) AdvanceUrl(c_, ch);
    }
    i_ = end;
    if (end == s_.size()) return;
    if (c_.delim != Delim::kSpaceOrTagEnd) {
      out_ += s_[end];
      ++i_;
    }
    const Element e = c_.element;
    c_ = Context{};
    c_.state = State::kTag;
    c_.element = e;
  }

  void Comment() {
    std::size_t end = s_.find("-->", i_);
    std::size_t len = 3;
    const std::size_t bang = s_.find("--!>", i_);
    if (bang < end) end = bang, len = 4;
    if (end == std::string_view::npos) {
      i_ = s_.size();
      return;
    }
    i_ = end + len;
    c_.state = State::kText;
  }

  void RawText() {
    const std::string_view name = EndTagName(c_.element);
    std::size_t k = i_;
    for (; k < s_.size(); ++k) {
      if (s_[k] == '<' && IsEndTag(s_, k, name)) break;
    }
    out_.append(s_.substr(i_, k - i_));
    i_ = k;
    if (k < s_.size()) c_ = Context{};
  }

  void Body(bool js) {
    CodeScanner code(c_, s_, &out_, line_start_);
    const std::size_t stop = js ? code.Js(i_) : code.Css(i_);
    line_start_ = false;
    if (code.fault) {
      fault_ = code.fault;
      return;
    }
    i_ = stop;
    if (stop < s_.size()) c_ = Context{};  // at the end tag
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool name_continues_;
  bool line_start_ = false;
  std::optional<Fault> fault_;
};

struct Entity {
  std::string_view name;
  std::string_view text;
};
constexpr Entity kEntities[] = {
    {"amp", "&"},         {"lt", "<"},     {"gt", ">"},       {"quot", "\""},  {"apos", "'"},
    {"nbsp", "\xC2\xA0"}, {"Tab", "\t"},   {"NewLine", "\n"}, {"colon", ":"},  {"sol", "/"},
    {"bsol", "\\"},       {"lpar", "("},   {"rpar", ")"},     {"lsqb", "["},   {"rsqb", "]"},
    {"lbrace", "{"},      {"rbrace", "}"}, {"grave", "`"},    {"semi", ";"},   {"comma", ","},
    {"period", "."},      {"excl", "!"},   {"quest", "?"},    {"equals", "="}, {"plus", "+"},
    {"num", "#"},         {"dollar", "$"}, {"percent", "%"},  {"ast", "*"},    {"verbar", "|"},
    {"lowbar", "_"},      {"hyphen", "-"},
};

}  // namespace

void EnterValue(Context& c, Delim d) {
  c.delim = d;
  switch (c.attr) {
    case AttrKind::kScript:
      c.state = State::kJS;
      c.js = JsCtx::kRegexp;
      break;
    case AttrKind::kStyle:
      c.state = State::kCSS;
      break;
    case AttrKind::kURL:
      c.state = State::kURL;
      c.url = UrlPart::kNone;
      break;
    case AttrKind::kSrcset:
      c.state = State::kSrcset;
      break;
    default:
      c.state = State::kAttr;
      break;
  }
}

void DecodeEntities(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '#') {
      std::size_t j = i + 2;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::uint32_t v = 0;
      const std::size_t digits = j;
      while (j < s.size()) {
        const char d = s[j];
        int n = -1;
        if (d >= '0' && d <= '9') n = d - '0';
        if (hex && d >= 'a' && d <= 'f') n = d - 'a' + 10;
        if (hex && d >= 'A' && d <= 'F') n = d - 'A' + 10;
        if (n < 0) break;
        v = std::min<std::uint32_t>(v * (hex ? 16 : 10) + static_cast<std::uint32_t>(n), 0x110000);
        ++j;
      }
      if (j > digits) {
        if (j < s.size() && s[j] == ';') ++j;
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
        AppendUtf8(out, v);
        i = j;
        continue;
      }
    } else {
      bool found = false;
      for (const auto& e : kEntities) {
        if (s.substr(i + 1, e.name.size()) == e.name && s.substr(i + 1 + e.name.size(), 1) == ";") {
          out.append(e.text);
          i += e.name.size() + 2;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    out += s[i++];
  }
}

base::Result<TextResult> Transition(const Context& c, std::string_view text, std::size_t& offset) {
  Walker w(c, text);
  if (auto fault = w.Run()) {
    offset = fault->offset;
    return base::Fail(fault->message);
  }
  TextResult r;
  r.context = w.c_;
  r.changed = w.out_ != text;
  if (r.changed) r.text = std::move(w.out_);
  return r;
}

}  // namespace tmpl
