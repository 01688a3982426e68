// The HTML scanner: walks the template's markup as a browser's tokenizer
// reads it (tags, attributes, comments, raw-text elements, foreign content)
// and hands script and style to CodeScanner. Transition is its entry.
#include "lib/template/transition.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "lib/template/scan.h"

namespace tmpl {
namespace scan {
namespace {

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

}  // namespace
}  // namespace scan

base::Result<TextResult> Transition(const Context& c, std::string_view text, std::size_t& offset) {
  scan::Walker w(c, text);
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
