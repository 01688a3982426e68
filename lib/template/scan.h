// What the scanners of the template's markup share: text tests, where a
// scan failed, URL tracking, and the scanner of JavaScript and CSS.
//
// Used only inside lib/template: transition.cpp walks the markup, and calls
// CodeScanner (js_scan.cpp, css_scan.cpp) for script and style.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/ascii.h"
#include "lib/template/context.h"

namespace tmpl::scan {

// Character classes of HTML and ASCII.
inline bool IsHtmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline char Lower(char c) { return base::AsciiLower(c); }
inline std::string ToLower(std::string_view s) { return base::AsciiLower(s); }

// Whether s[i..] starts with `word` (lower case), ignoring ASCII case.
inline bool HasFold(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

// Whether `s` ends with a proper prefix of `word` (lower case), ignoring
// ASCII case: text that an action's value could complete into `word`.
inline bool EndsInPrefixOf(std::string_view s, std::string_view word) {
  for (std::size_t n = std::min(s.size(), word.size() - 1); n > 0; --n) {
    if (HasFold(s, s.size() - n, word.substr(0, n))) return true;
  }
  return false;
}

// "</name" at s[i], ending where a tag name ends (or where the text ends).
inline bool IsEndTag(std::string_view s, std::size_t i, std::string_view name) {
  if (s.substr(i, 2) != "</" || !HasFold(s, i + 2, name)) return false;
  const std::size_t after = i + 2 + name.size();
  return after == s.size() || IsHtmlSpace(s[after]) || s[after] == '/' || s[after] == '>';
}

// Where in the text a scan failed, and why.
struct Fault {
  std::size_t offset;
  std::string message;
};

// Bytes of a URL scheme after its first letter.
bool IsSchemeByte(char c);
// Bytes that a browser removes from anywhere in a URL.
bool IsUrlIgnored(char c);
// Tracks the part of a URL that text at the current point belongs to.
void AdvanceUrl(Context& c, char ch);
// Where the script of a javascript: URL starts in `url` (an attribute value
// with its character references decoded), or npos when the URL has another
// scheme. As in a browser, leading controls and spaces are skipped, tabs and
// line breaks are ignored, and the scheme's letter case does not matter.
std::size_t JavascriptStart(std::string_view url);
// The script that a browser runs for part of a javascript: URL: tabs and
// line breaks removed, then percent escapes decoded. `cut` is set when the
// text ends inside a percent escape, which a value could complete.
std::string ScriptOfUrl(std::string_view url, bool& cut);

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
  // element must not carry as written, or where the text ends inside one,
  // which a value could complete.
  bool IsScriptMarker(std::size_t i) const;
  std::size_t JsCode(std::size_t i);

  Context& c_;
  std::string_view s_;
  std::string* out_;
  bool line_start_;
  bool comment_newline_ = false;
};

}  // namespace tmpl::scan
