// Context: where in an HTML document a point of the template's output lies,
// as far as escaping is concerned.
//
// The escaper walks the template's own markup with Transition and so knows
// the context of every action; the context decides how the action's value
// is escaped. Contexts are small values compared as a whole: two branches
// of an {{if}} must end in the same one.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tmpl {

// The JavaScript states stand together, and so do the CSS ones (IsJsState,
// IsCssState); the escaping plan has a row for each state in this order.
enum class State : std::uint8_t {
  kText,         // element content
  kTag,          // inside a tag, between attributes
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before "="
  kBeforeValue,  // after "=", before the value
  kHTMLComment,  // inside <!-- -->
  kRCDATA,       // inside <title>, <textarea> and raw text elements
  kAttr,         // inside a plain attribute value
  kURL,          // inside a URL attribute value
  kSrcset,       // inside a srcset attribute value
  kJS,           // JavaScript code
  kJSDqStr,      // "..." in JavaScript
  kJSSqStr,      // '...'
  kJSTmplLit,    // `...`, outside ${ }
  kJSRegexp,     // /.../
  kJSBlockCmt,   // /* */
  kJSLineCmt,    // // and the HTML-like <!-- and --> comments
  kCSS,          // CSS code
  kCSSDqStr,     // "..." in CSS
  kCSSSqStr,     // '...'
  kCSSDqURL,     // url("...")
  kCSSSqURL,     // url('...')
  kCSSURL,       // url(...)
  kCSSBlockCmt,  // /* */
};

// The states of JavaScript code and of CSS code.
inline bool IsJsState(State s) { return s >= State::kJS && s <= State::kJSLineCmt; }
inline bool IsCssState(State s) { return s >= State::kCSS && s <= State::kCSSBlockCmt; }

// How the current attribute value ends.
enum class Delim : std::uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };

// Which part of a URL: nothing yet, the part before "?" or "#", the query or
// fragment, or not known (branches that disagree). kScheme: the text so far
// could still be the start of a scheme ("java" before a value), so a ":"
// from a value would finish one.
enum class UrlPart : std::uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown, kScheme };

// Whether a "/" in JavaScript would start a regular expression or divide.
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };

// The kind of the attribute whose name or value we are in.
// kSrcdoc: <iframe srcdoc>, whose value is itself an HTML document.
// A JavaScript state with kURL is script in a javascript: URL, which the
// browser percent-decodes before it runs it.
enum class AttrKind : std::uint8_t { kNone, kScript, kStyle, kURL, kSrcset, kMetaContent, kSrcdoc };

// The element whose start tag or content we are in, where it matters.
enum class Element : std::uint8_t {
  kNone,
  kScript,      // <script> with a JavaScript (or JSON) type
  kScriptData,  // <script> with another type: raw text
  kStyle,
  kTextarea,
  kTitle,
  kXmp,
  kIframe,
  kNoembed,
  kNoframes,
  kNoscript,
  kMeta,         // <meta>
  kMetaRefresh,  // <meta http-equiv="refresh">
  kSvg,          // <svg> and <math> start tags: foreign content follows
  kMath,
};

// What the start tag read so far says about its element. A browser keeps
// the first attribute of each name and ignores repeats, so only the first
// `type`, `language` and `http-equiv` count.
enum TagFact : std::uint8_t {
  kHasType = 1,
  kTypeIsData = 2,  // a script type that is neither JavaScript nor JSON
  kHasLanguage = 4,
  kLanguageIsData = 8,
  kHasHttpEquiv = 16,
  kContentHeldAction = 32,  // a meta content value had an action after its start
  kSelfClosing = 64,        // "/" just before ">"
};

inline constexpr int kMaxTemplateLiteralDepth = 8;

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  UrlPart url = UrlPart::kNone;
  JsCtx js = JsCtx::kRegexp;
  AttrKind attr = AttrKind::kNone;
  Element element = Element::kNone;
  std::uint8_t tag = 0;  // TagFact bits of the start tag being read
  // Open <svg> and <math> elements: inside them a browser may read the text
  // of <script>, <style> and the other raw-text elements as markup.
  std::uint8_t svg = 0;
  std::uint8_t math = 0;
  // Inside <noscript>, which a browser reads as raw text when scripting is
  // on and as markup when it is off.
  bool noscript = false;
  bool regexp_class = false;  // inside [...] of a regular expression
  // ${ } nesting inside JavaScript template literals: `depth` open
  // substitutions, `braces[i]` the "{" still open inside substitution i.
  std::uint8_t depth = 0;
  std::array<std::uint8_t, kMaxTemplateLiteralDepth> braces{};

  friend bool operator==(const Context&, const Context&) = default;

  bool Foreign() const { return svg > 0 || math > 0; }
  // The context of element text at the same depth of <svg>, <math> and
  // <noscript>.
  Context Outside() const {
    Context c;
    c.svg = svg;
    c.math = math;
    c.noscript = noscript;
    return c;
  }

  // A fixed-size key for caches.
  std::string Key() const;
  // "inside a double-quoted URL attribute value" and the like, for errors.
  std::string Describe() const;
};

}  // namespace tmpl
