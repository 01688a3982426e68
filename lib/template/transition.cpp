#include "lib/template/transition.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "lib/template/literal.h"

namespace tmpl {
namespace {

bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}

// Whether s[i..] starts with `word` (lower case), ignoring ASCII case.
bool HasFold(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

// Whether `s` ends with a proper prefix of `word` (lower case), ignoring
// ASCII case: text that an action's value could complete into `word`.
bool EndsInPrefixOf(std::string_view s, std::string_view word) {
  for (std::size_t n = std::min(s.size(), word.size() - 1); n > 0; --n) {
    if (HasFold(s, s.size() - n, word.substr(0, n))) return true;
  }
  return false;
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
    {"svg", Element::kSvg},           {"math", Element::kMath},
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

struct Fault {
  std::size_t offset;
  std::string message;
};

bool IsSchemeByte(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}
// Bytes that a browser removes from anywhere in a URL.
bool IsUrlIgnored(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Tracks the part of a URL that text at the current point belongs to.
void AdvanceUrl(Context& c, char ch) {
  if (ch == '?' || ch == '#') {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone && !IsHtmlSpace(ch)) {
    c.url = IsAsciiAlpha(ch) ? UrlPart::kScheme : UrlPart::kPreQuery;
  } else if (c.url == UrlPart::kScheme && !IsSchemeByte(ch) && !IsUrlIgnored(ch)) {
    c.url = UrlPart::kPreQuery;  // ":" ends the scheme; anything else shows there is none
  }
}

// Where the script of a javascript: URL starts in `url` (an attribute value
// with its character references decoded), or npos when the URL has another
// scheme. As in a browser, leading controls and spaces are skipped, tabs and
// line breaks are ignored, and the scheme's letter case does not matter.
std::size_t JavascriptStart(std::string_view url) {
  constexpr std::string_view kScheme = "javascript:";
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::size_t k = 0;
  for (; i < url.size() && k < kScheme.size(); ++i) {
    if (IsUrlIgnored(url[i])) continue;
    if (Lower(url[i]) != kScheme[k]) return std::string_view::npos;
    ++k;
  }
  return k == kScheme.size() ? i : std::string_view::npos;
}

int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The script that a browser runs for part of a javascript: URL: tabs and
// line breaks removed, then percent escapes decoded. `cut` is set when the
// text ends inside a percent escape, which a value could complete.
std::string ScriptOfUrl(std::string_view url, bool& cut) {
  std::string bare;
  for (char ch : url) {
    if (!IsUrlIgnored(ch)) bare += ch;
  }
  std::string script;
  for (std::size_t i = 0; i < bare.size(); ++i) {
    if (bare[i] == '%' && i + 2 < bare.size() && HexValue(bare[i + 1]) >= 0 &&
        HexValue(bare[i + 2]) >= 0) {
      script += static_cast<char>(HexValue(bare[i + 1]) * 16 + HexValue(bare[i + 2]));
      i += 2;
    } else {
      script += bare[i];
    }
  }
  const std::size_t n = bare.size();
  cut = (n >= 1 && bare[n - 1] == '%') ||
        (n >= 2 && bare[n - 2] == '%' && HexValue(bare[n - 1]) >= 0);
  return script;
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
  // So is a `<` where the text ends inside such a marker, which a value
  // could complete.
  bool IsScriptMarker(std::size_t i) const {
    const std::string_view rest = s_.substr(i);
    for (std::string_view marker : {"<script", "</script", "<!--"}) {
      const std::size_t n = std::min(rest.size(), marker.size());
      if (HasFold(rest, 0, marker.substr(0, n))) return true;
    }
    return false;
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
      const std::size_t from = out_.size();
      const std::size_t at = i_;
      // Inside <noscript>, what is written anywhere but in element text is
      // watched for the end tag that a browser with scripting on obeys.
      const bool watch = c_.noscript && c_.state != State::kText && c_.state != State::kHTMLComment;
      Step();
      name_continues_ = false;
      if (watch) {
        WatchNoscript(from, at);
      } else {
        noscript_tail_.clear();
      }
    }
    if (!fault_ && c_.noscript && !noscript_tail_.empty() &&
        EndsInPrefixOf(noscript_tail_, "</noscript")) {
      fault_ = Fault{s_.size(),
                     "inside <noscript>, text that a value could complete into "
                     "\"</noscript\" ends before an action"};
    }
    return std::move(fault_);
  }

  Context c_;
  std::string out_;

 private:
  void Step() {
    switch (c_.state) {
      case State::kText:
        return Text();
      case State::kTag:
        return Tag();
      case State::kAttrName:
        return AttrName();
      case State::kAfterName:
        return AfterName();
      case State::kBeforeValue:
        return BeforeValue();
      case State::kHTMLComment:
        return Comment();
      case State::kRCDATA:
        return RawText();
      default:
        if (c_.delim != Delim::kNone) return AttrValue();
        if (IsJsState(c_.state)) return Body(true);
        if (IsCssState(c_.state)) return Body(false);
        fault_ = Fault{i_, "internal error: unexpected context"};
    }
  }

  void WatchNoscript(std::size_t from, std::size_t at) {
    const std::size_t keep = std::min<std::size_t>(noscript_tail_.size(), 9);
    noscript_tail_.erase(0, noscript_tail_.size() - keep);
    noscript_tail_.append(out_, from);
    for (std::size_t k = 0; k < noscript_tail_.size(); ++k) {
      if (HasFold(noscript_tail_, k, "</noscript")) {
        fault_ = Fault{at,
                       "inside <noscript>, \"</noscript\" stands where it does not end the "
                       "element, but a browser with scripting on ends it there"};
        return;
      }
    }
  }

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
    if (i_ + 1 == s_.size() || (s_.substr(i_, 2) == "</" && i_ + 2 == s_.size())) {
      fault_ = Fault{i_,
                     "\"<\" or \"</\" ends a text, where the value of an action could "
                     "make it a tag"};
      return;
    }
    const char next = s_[i_ + 1];
    if (next == '!' || next == '?' || (next == '/' && !IsAsciiAlpha(s_[i_ + 2]))) {
      Declaration();
      return;
    }
    const bool end_tag = next == '/';
    const std::size_t name_start = i_ + (end_tag ? 2 : 1);
    if (!IsAsciiAlpha(s_[name_start])) {
      out_ += '<';
      ++i_;
      return;
    }
    std::size_t j = name_start;
    while (j < s_.size() && !IsHtmlSpace(s_[j]) && s_[j] != '/' && s_[j] != '>') ++j;
    const std::string name = ToLower(s_.substr(name_start, j - name_start));
    Context next_c = c_.Outside();
    if (end_tag) {
      if (name == "svg" && next_c.svg > 0) --next_c.svg;
      if (name == "math" && next_c.math > 0) --next_c.math;
      if (name == "noscript") next_c.noscript = false;
    } else {
      if (name == "plaintext") {
        fault_ = Fault{i_,
                       "<plaintext> makes a browser read the rest of the page as text, "
                       "which cannot be escaped"};
        return;
      }
      next_c.element = ElementFor(name);
    }
    out_.append(s_.substr(i_, j - i_));
    i_ = j;
    next_c.state = State::kTag;
    c_ = next_c;
  }

  // "<!DOCTYPE ...>", "<?...>", "<!...>" and "</ ...>": a browser reads
  // them up to the next ">" (the last three as comments). They are written
  // as they stand; one that an action or the end of the template interrupts
  // is refused, as its end would not be known.
  void Declaration() {
    const std::size_t gt = s_.find('>', i_ + 2);
    if (gt == std::string_view::npos) {
      fault_ = Fault{i_,
                     "a \"<!\", \"<?\" or \"</\" declaration is not closed by \">\" before an "
                     "action or the end of the template"};
      return;
    }
    out_.append(s_.substr(i_, gt + 1 - i_));
    i_ = gt + 1;
  }

  void Tag() {
    const char ch = s_[i_];
    if (IsHtmlSpace(ch) || ch == '/') {
      if (ch == '/') {
        c_.tag |= kSelfClosing;
      } else {
        c_.tag &= static_cast<std::uint8_t>(~kSelfClosing);
      }
      out_ += ch;
      ++i_;
      return;
    }
    if (ch == '>') {
      out_ += ch;
      ++i_;
      OpenElement();
      return;
    }
    c_.tag &= static_cast<std::uint8_t>(~kSelfClosing);
    c_.state = State::kAttrName;
  }

  // At the ">" of a start tag: the context of the element's content.
  void OpenElement() {
    const Element e = c_.element;
    const std::uint8_t facts = c_.tag;
    const bool self_closing = (facts & kSelfClosing) != 0;
    c_ = c_.Outside();
    switch (e) {
      case Element::kScript: {
        // The first type decides; without one, the first language does.
        const bool data =
            (facts & kHasType) ? (facts & kTypeIsData) != 0 : (facts & kLanguageIsData) != 0;
        c_.element = data ? Element::kScriptData : Element::kScript;
        c_.state = data ? State::kRCDATA : State::kJS;
        line_start_ = !data;
        break;
      }
      case Element::kStyle:
        c_.state = State::kCSS;
        c_.element = e;
        break;
      case Element::kTextarea:
      case Element::kTitle:
      case Element::kXmp:
      case Element::kIframe:
      case Element::kNoembed:
      case Element::kNoframes:
        c_.state = State::kRCDATA;
        c_.element = e;
        break;
      case Element::kNoscript:
        // Read as markup, the stricter of a browser's two readings; the
        // raw-text one is kept safe by watching for its end tag.
        c_.noscript = true;
        break;
      case Element::kSvg:
      case Element::kMath: {
        if (self_closing) break;
        std::uint8_t& depth = e == Element::kSvg ? c_.svg : c_.math;
        if (depth == 255) {
          fault_ = Fault{i_, "<svg> and <math> nested too deeply"};
          return;
        }
        ++depth;
        break;
      }
      default:
        break;
    }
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
    if (j > i_) {
      c_.attr = AttrKindFor(c_.element, name);
      NoteAttribute(name, j);
      if (fault_) return;
    }
    i_ = j;
    if (j < s_.size()) c_.state = State::kAfterName;
  }

  // Records what the first `type`, `language` or `http-equiv` of the tag
  // says; a browser ignores the later ones.
  void NoteAttribute(std::string_view name, std::size_t name_end) {
    std::uint8_t& facts = c_.tag;
    if (c_.element == Element::kScript) {
      if (name == "type" && !(facts & kHasType)) {
        facts |= kHasType;
        // A type that an action writes, or that is not whole here, is taken
        // as JavaScript: its values are then escaped the stricter way.
        const auto type = LookAheadValue(name_end);
        if (type && !IsScriptType(*type)) facts |= kTypeIsData;
      } else if (name == "language" && !(facts & kHasLanguage)) {
        facts |= kHasLanguage;
        const auto language = LookAheadValue(name_end);
        if (language && !language->empty() && !IsScriptType("text/" + *language)) {
          facts |= kLanguageIsData;
        }
      }
    } else if ((c_.element == Element::kMeta || c_.element == Element::kMetaRefresh) &&
               name == "http-equiv" && !(facts & kHasHttpEquiv)) {
      facts |= kHasHttpEquiv;
      const auto value = LookAheadValue(name_end);
      std::string v = value ? ToLower(*value) : "refresh";
      const auto first = v.find_first_not_of(" \t\n\f\r");
      v = first == std::string::npos ? ""
                                     : v.substr(first, v.find_last_not_of(" \t\n\f\r") - first + 1);
      if (v == "refresh") {
        if (facts & kContentHeldAction) {
          fault_ = Fault{i_,
                         "the http-equiv of a <meta> comes after a content value that holds "
                         "an action: put http-equiv first"};
          return;
        }
        c_.element = Element::kMetaRefresh;
      }
    }
  }

  // The value, with its character references decoded, of the attribute
  // whose name ends at `j`: empty when it has none, nullopt when it does not
  // stand whole in this text.
  std::optional<std::string> LookAheadValue(std::size_t j) const {
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    if (j >= s_.size()) return std::nullopt;
    if (s_[j] != '=') return std::string();
    ++j;
    while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
    if (j >= s_.size()) return std::nullopt;
    std::string_view raw;
    if (s_[j] == '"' || s_[j] == '\'') {
      const std::size_t close = s_.find(s_[j], j + 1);
      if (close == std::string_view::npos) return std::nullopt;
      raw = s_.substr(j + 1, close - j - 1);
    } else {
      std::size_t k = j;
      while (k < s_.size() && !IsHtmlSpace(s_[k]) && s_[k] != '>') ++k;
      if (k == s_.size()) return std::nullopt;
      raw = s_.substr(j, k - j);
    }
    std::string decoded;
    DecodeEntities(raw, decoded);
    return decoded;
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
    const bool cut = end == s_.size();  // an action or the template's end follows
    if (c_.state == State::kURL) {
      UrlValue(decoded, cut);
    } else if (IsJsState(c_.state) || IsCssState(c_.state)) {
      CodeValue(decoded, cut);
    } else if (c_.attr == AttrKind::kMetaContent && c_.url == UrlPart::kNone &&
               decoded.find_first_not_of(" \t\n\f\r") != std::string::npos) {
      c_.url = UrlPart::kPreQuery;  // the content has begun
    }
    if (fault_) return;
    i_ = end;
    if (end == s_.size()) return;
    if (c_.delim != Delim::kSpaceOrTagEnd) {
      out_ += s_[end];
      ++i_;
    }
    Context tag = c_.Outside();
    tag.state = State::kTag;
    tag.element = c_.element;
    tag.tag = c_.tag;
    c_ = tag;
  }

  void UrlValue(std::string_view decoded, bool cut) {
    if (c_.url == UrlPart::kNone) {
      // The template itself writes a javascript: URL: what follows the
      // scheme is script.
      const std::size_t start = JavascriptStart(decoded);
      if (start != std::string_view::npos) {
        c_.state = State::kJS;
        c_.js = JsCtx::kRegexp;
        CodeValue(decoded.substr(start), cut);
        return;
      }
    } else if (c_.url == UrlPart::kScheme) {
      std::size_t k = 0;
      while (k < decoded.size() && (IsSchemeByte(decoded[k]) || IsUrlIgnored(decoded[k]))) ++k;
      if (k < decoded.size() && decoded[k] == ':') {
        fault_ = Fault{i_, "a URL's scheme is split by an action or a comment"};
        return;
      }
    }
    for (char ch : decoded) AdvanceUrl(c_, ch);
  }

  // JavaScript or CSS in an attribute value, its character references
  // decoded; in a javascript: URL also its percent escapes.
  void CodeValue(std::string_view decoded, bool cut) {
    std::string script;
    if (c_.attr == AttrKind::kURL) {
      bool split = false;
      script = ScriptOfUrl(decoded, split);
      if (split && cut) {
        fault_ = Fault{i_, "a percent escape in a javascript: URL is split by an action"};
        return;
      }
      decoded = script;
    }
    CodeScanner code(c_, decoded, nullptr, false);
    if (IsJsState(c_.state)) {
      code.Js(0);
    } else {
      code.Css(0);
    }
    if (code.fault) fault_ = Fault{i_, code.fault->message};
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
    const std::string_view text = s_.substr(i_, k - i_);
    if (k == s_.size() && EndsInPrefixOf(text, std::string("</") + std::string(name))) {
      fault_ = Fault{k, fmt::format("text inside <{}> ends before an action in a way that the "
                                    "value could complete into its end tag",
                                    name)};
      return;
    }
    if (c_.element == Element::kScriptData && (text.find("<!--") != std::string_view::npos ||
                                               (k == s_.size() && EndsInPrefixOf(text, "<!--")))) {
      // After "<!--" (and then "<script"), a browser may read past the
      // "</script>" that ends the element here.
      fault_ = Fault{i_ + text.find('<'),
                     "the text of a <script> that is not JavaScript holds "
                     "\"<!--\", or text that a value could complete into "
                     "it, after which a browser may not end the element at "
                     "\"</script>\""};
      return;
    }
    CheckForeign(text, i_);
    out_.append(text);
    i_ = k;
    if (k < s_.size()) c_ = c_.Outside();
  }

  void Body(bool js) {
    const std::size_t from = out_.size();
    const std::size_t at = i_;
    CodeScanner code(c_, s_, &out_, line_start_);
    const std::size_t stop = js ? code.Js(i_) : code.Css(i_);
    line_start_ = false;
    if (code.fault) {
      fault_ = code.fault;
      return;
    }
    if (!js && stop == s_.size() && c_.state != State::kCSSBlockCmt &&
        EndsInPrefixOf(std::string_view(out_).substr(from), "</style")) {
      fault_ = Fault{stop,
                     "text inside <style> ends before an action in a way that the value "
                     "could complete into its end tag"};
      return;
    }
    CheckForeign(std::string_view(out_).substr(from), at);
    if (fault_) return;
    i_ = stop;
    if (stop < s_.size()) c_ = c_.Outside();  // at the end tag
  }

  // Inside <svg> and <math>, a browser reads the text of <script>, <style>
  // and the raw-text elements as markup, unless an element between has
  // taken it back to HTML. Both readings agree while the text holds no "<"
  // and no character reference.
  void CheckForeign(std::string_view written, std::size_t at) {
    if (!c_.Foreign() || fault_) return;
    for (std::size_t k = 0; k < written.size(); ++k) {
      const char ch = written[k];
      const bool ref = ch == '&' && (k + 1 == written.size() || IsAsciiAlpha(written[k + 1]) ||
                                     IsAsciiDigit(written[k + 1]) || written[k + 1] == '#');
      if (ch == '<' || ref) {
        fault_ = Fault{at, fmt::format("inside <svg> or <math>, the text of <{}> holds \"{}\", "
                                       "which a browser may read as markup there",
                                       EndTagName(c_.element), ch)};
        return;
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool name_continues_;
  bool line_start_ = false;
  std::string noscript_tail_;  // written inside <noscript> since element text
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
