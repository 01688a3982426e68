/*
 * Turns a Context into two kinds of string: bytes that the escape analysis appends to a template's
 * name to find its cached Variant, and an English phrase that its error messages quote. Neither
 * changes the context. The key holds every field, while the phrase leaves some out, so two
 * contexts with different keys can read the same in a message.
 */
#include "lib/template/context.h"

#include <fmt/format.h>

namespace tmpl {

// Each field has a fixed place: 12 single bytes, then the 8 of braces, 20 in all. Zero bytes occur
// among them, so the string must be handled with its length. A field added to Context must be
// added here too, or contexts that differ in it alone would share one cached Variant.
std::string Context::Key() const {
  std::string k;
  k.reserve(12 + braces.size());
  for (auto b :
       {static_cast<std::uint8_t>(state), static_cast<std::uint8_t>(delim),
        static_cast<std::uint8_t>(url), static_cast<std::uint8_t>(js),
        static_cast<std::uint8_t>(attr), static_cast<std::uint8_t>(element), tag, svg, math,
        static_cast<std::uint8_t>(noscript), static_cast<std::uint8_t>(regexp_class), depth}) {
    k += static_cast<char>(b);
  }
  for (auto b : braces) k += static_cast<char>(b);
  return k;
}

namespace {

std::string_view StateText(State s) {
  switch (s) {
    case State::kText:
      return "element text";
    case State::kTag:
      return "a tag, where an attribute name is expected";
    case State::kAttrName:
      return "an attribute name";
    case State::kAfterName:
      return "a tag, after an attribute name";
    case State::kBeforeValue:
      return "a tag, before an attribute value";
    case State::kHTMLComment:
      return "an HTML comment";
    case State::kRCDATA:
      return "the text of a raw-text element";
    case State::kAttr:
      return "an attribute value";
    case State::kURL:
      return "a URL";
    case State::kSrcset:
      return "a srcset";
    case State::kJS:
      return "JavaScript";
    case State::kJSDqStr:
      return "a double-quoted JavaScript string";
    case State::kJSSqStr:
      return "a single-quoted JavaScript string";
    case State::kJSTmplLit:
      return "a JavaScript template literal";
    case State::kJSRegexp:
      return "a JavaScript regular expression";
    case State::kJSBlockCmt:
      return "a JavaScript block comment";
    case State::kJSLineCmt:
      return "a JavaScript line comment";
    case State::kCSS:
      return "CSS";
    case State::kCSSDqStr:
      return "a double-quoted CSS string";
    case State::kCSSSqStr:
      return "a single-quoted CSS string";
    case State::kCSSDqURL:
      return "a double-quoted CSS url()";
    case State::kCSSSqURL:
      return "a single-quoted CSS url()";
    case State::kCSSURL:
      return "a CSS url()";
    case State::kCSSBlockCmt:
      return "a CSS comment";
  }
  return "an unknown context";
}

}  // namespace

std::string Context::Describe() const {
  std::string d = fmt::format("inside {}", StateText(state));
  switch (delim) {
    case Delim::kDoubleQuote:
      d += " in a double-quoted attribute value";
      break;
    case Delim::kSingleQuote:
      d += " in a single-quoted attribute value";
      break;
    case Delim::kSpaceOrTagEnd:
      d += " in an unquoted attribute value";
      break;
    case Delim::kNone:
      break;
  }
  // A URL attribute in a state other than the URL, name and before-value ones holds script: a
  // javascript: URL is scanned in the JavaScript states.
  if (attr == AttrKind::kURL && state != State::kURL && state != State::kAttrName &&
      state != State::kAfterName && state != State::kBeforeValue) {
    d += ", in a javascript: URL";
  }
  if (state == State::kURL || state == State::kCSSURL || state == State::kCSSDqURL ||
      state == State::kCSSSqURL) {
    switch (url) {
      case UrlPart::kNone:
        d += ", at its start";
        break;
      case UrlPart::kPreQuery:
      // kScheme shares this wording, since text that may still become a scheme also lies before
      // any query.
      case UrlPart::kScheme:
        d += ", before any query";
        break;
      case UrlPart::kQueryOrFrag:
        d += ", in its query or fragment";
        break;
      case UrlPart::kUnknown:
        d += ", in an unknown part";
        break;
    }
  }
  if (state == State::kJS) {
    if (js == JsCtx::kRegexp) d += " where a regular expression may start";
    if (js == JsCtx::kDivOp) d += " where a division may follow";
    if (js == JsCtx::kUnknown) d += " where \"/\" is ambiguous";
  }
  if (depth > 0) d += fmt::format(" ({} template literal substitution(s) open", depth);
  // The innermost substitution has index depth - 1, so the test of depth also guards the index.
  // Depth 1 with braces[0] at 0 gives "(1 template literal substitution(s) open, 0 brace(s)
  // open)".
  if (depth > 0) d += fmt::format(", {} brace(s) open)", braces[depth - 1]);
  if (Foreign()) d += ", inside <svg> or <math>";
  if (noscript) d += ", inside <noscript>";
  return d;
}

}  // namespace tmpl
