#include "lib/template/escapers.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "lib/base/ascii.h"
#include "lib/template/literal.h"
#include "lib/template/print.h"

namespace tmpl {
namespace {

// Which bytes a table replaces, and by what: `slot[b]` is 0 for a byte
// kept as it is, else an index into `text`. Small, so scanning stays in
// the first-level cache.
struct Table {
  std::array<std::uint8_t, 256> slot{};
  std::array<std::string_view, 16> text{};
  std::uint8_t used = 0;

  // Index 0 means "keep", so `used` is raised first and entries start at 1. That leaves room for
  // 15 entries; the largest table here has 13. Only the view is stored, so the characters behind
  // `t` must outlive the table, as string literals do.
  void Set(unsigned char b, std::string_view t) {
    text[++used] = t;
    slot[b] = used;
  }
};

// Appends `s`, with each byte that has an entry in `t` replaced by it.
void Replace(const Table& t, std::string& out, std::string_view s) {
  // Bytes of 0x80 and above would be negative indexes if read through a signed char.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    // Skip four bytes at a time while none of them is replaced.
    while (i + 4 <= n &&
           (t.slot[p[i]] | t.slot[p[i + 1]] | t.slot[p[i + 2]] | t.slot[p[i + 3]]) == 0)
      i += 4;
    while (i < n && t.slot[p[i]] == 0) ++i;
    if (i >= n) break;
    out.append(s.data() + run, i - run);
    out.append(t.text[t.slot[p[i]]]);
    run = ++i;
  }
  out.append(s.data() + run, n - run);
}

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

Table HtmlTable(bool unquoted, bool keep_entities) {
  Table t;
  t.Set('<', "&lt;");
  t.Set('>', "&gt;");
  t.Set('"', "&#34;");
  t.Set('\'', "&#39;");
  // HTML cannot express NUL even as a character reference, so U+FFFD stands in for it.
  t.Set('\0', kReplacementChar);
  // With keep_entities an "&" passes through, so "&lt;" in text that is already HTML does not
  // become "&amp;lt;".
  if (!keep_entities) t.Set('&', "&amp;");
  // With no quotes around the value, whitespace would end it and let the rest be read as further
  // attributes.
  if (unquoted) {
    t.Set(' ', "&#32;");
    t.Set('\t', "&#9;");
    t.Set('\n', "&#10;");
    t.Set('\f', "&#12;");
    t.Set('\r', "&#13;");
    t.Set('=', "&#61;");
    t.Set('`', "&#96;");
  }
  return t;
}

const Table kHtml = HtmlTable(false, false);
const Table kHtmlKeep = HtmlTable(false, true);
const Table kUnquoted = HtmlTable(true, false);
const Table kUnquotedKeep = HtmlTable(true, true);

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool IsHex(char c) { return base::HexValue(c) >= 0; }
bool IsUrlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Writes the high four bits, then the low four: a space, 0x20, becomes "%20".
void PercentEncode(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsUrlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsUrlSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void EscapeHtml(std::string& out, std::string_view s) { Replace(kHtml, out, s); }

void EscapeAttr(std::string& out, std::string_view s, bool unquoted, bool keep_entities) {
  Replace(
      unquoted ? (keep_entities ? kUnquotedKeep : kUnquoted) : (keep_entities ? kHtmlKeep : kHtml),
      out, s);
}

// Drops tags and comments and keeps the text between them. A "<" counts as markup only before a
// letter, "/", "!" or "?", so "1 < 2" survives whole. An unclosed tag or comment swallows the rest
// of the input.
void StripTags(std::string& out, std::string_view html) {
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<' && i + 1 < html.size()) {
      const char n = html[i + 1];
      // Comments are tested before tags because a ">" or a quote inside one has no meaning; only
      // "-->" ends it.
      if (html.substr(i, 4) == "<!--") {
        const std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const bool letter = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
      if (letter || n == '/' || n == '!' || n == '?') {
        // Skip the tag, honouring quoted attribute values.
        std::size_t j = i + 1;
        char quote = 0;
        for (; j < html.size(); ++j) {
          if (quote) {
            if (html[j] == quote) quote = 0;
          } else if (html[j] == '"' || html[j] == '\'') {
            quote = html[j];
          } else if (html[j] == '>') {
            break;
          }
        }
        // Without a closing ">", j equals the size and i lands one past it, which still ends the
        // loop.
        i = j + 1;
        continue;
      }
    }
    out += c;
    ++i;
  }
}

// Accepts http, https and mailto in any letter case, and anything without a scheme, the empty
// string included. A colon marks a scheme only if no "/", "?" or "#" comes earlier: "/a:b" is
// relative, while "javascript:x" is refused.
bool IsSafeUrl(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  url.remove_prefix(start);
  const std::size_t end = url.find_first_of(":/?#");
  if (end == std::string_view::npos || url[end] != ':') return true;  // relative
  const std::string_view scheme = url.substr(0, end);
  return base::AsciiEqualFold(scheme, "http") || base::AsciiEqualFold(scheme, "https") ||
         base::AsciiEqualFold(scheme, "mailto");
}

// Leaves "&" and "'" alone, so the result is not yet escaped for HTML. With encode_colon, "a:b"
// becomes "a%3Ab", so the text cannot complete a scheme.
void NormalizeUrl(std::string& out, std::string_view s, bool encode_colon) {
  // Unreserved and reserved characters stay; so does "%" that starts an
  // escape. Everything else is percent-encoded.
  static const std::array<bool, 256> keep = [] {
    std::array<bool, 256> k{};
    for (int c = 0; c < 256; ++c)
      k[static_cast<std::size_t>(c)] = IsAlnum(static_cast<unsigned char>(c));
    for (char c : std::string_view("-._~!#$&'()*+,/:;=?@[]"))
      k[static_cast<unsigned char>(c)] = true;
    return k;
  }();
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // "%41" is kept, but the "%" in "%4" or "%zz" becomes "%25". The size test comes first so that
    // both digits can be read.
    if ((keep[c] && !(encode_colon && c == ':')) ||
        (c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2]))) {
      continue;
    }
    out.append(s.data() + run, i - run);
    PercentEncode(out, c);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Encodes reserved characters too, so the text stays inside one query value: "a&b=1" becomes
// "a%26b%3D1". Unlike NormalizeUrl it also encodes a "%" that starts an escape, turning "%20" into
// "%2520".
void EscapeUrlQuery(std::string& out, std::string_view s, bool plus_for_space) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      PercentEncode(out, c);
    }
  }
}

// Checks each comma-separated candidate on its own, so one bad entry does not discard the others.
// "a.png 1x, javascript:x 2x" keeps "a.png 1x", and the second candidate is replaced by kUnsafeUrl
// along with its descriptor.
void FilterSrcset(std::string& out, std::string_view s) {
  bool first = true;
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view candidate = Trim(s.substr(0, comma));
    // An empty piece before a comma keeps its place in the list; an empty last piece is dropped,
    // so empty input writes nothing.
    if (!candidate.empty() || comma != std::string_view::npos) {
      if (!first) out += ", ";
      first = false;
      std::size_t ws = 0;
      while (ws < candidate.size() && !IsUrlSpace(candidate[ws])) ++ws;
      const std::string_view url = candidate.substr(0, ws);
      const std::string_view descriptor = Trim(candidate.substr(ws));
      bool ok = IsSafeUrl(url);
      // A descriptor is a width (100w), a density (1.5x) or a height (100h).
      if (!descriptor.empty()) {
        std::size_t k = 0;
        while (k < descriptor.size() &&
               ((descriptor[k] >= '0' && descriptor[k] <= '9') || descriptor[k] == '.'))
          ++k;
        // The length test guards descriptor[k]. For "1.5x" k stops at 3 and the size is 4, so
        // exactly one character is left to be the unit.
        const bool unit = k + 1 == descriptor.size() &&
                          (descriptor[k] == 'w' || descriptor[k] == 'x' || descriptor[k] == 'h');
        // A bare number passes as well; a unit without digits fails because k is 0.
        ok = ok && k > 0 && (k == descriptor.size() || unit);
      }
      if (!ok) {
        out.append(kUnsafeUrl);
      } else {
        NormalizeUrl(out, url);
        if (!descriptor.empty()) {
          out += ' ';
          out.append(descriptor);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

// Ordinary text such as "Sale: 5 items" passes when `refresh` is false, since it does not begin
// with a number and a separator. A value shaped like a refresh is checked even then, and with
// `refresh` set the whole value must also pass as a URL.
bool IsSafeMetaContent(std::string_view s, bool refresh) {
  // A refresh value is a delay, then ";" or "," and the URL, which may be
  // written url=..., in quotes or not.
  auto url_after = [](std::string_view rest) {
    rest = Trim(rest);
    if (rest.size() >= 3) {
      const std::string_view u = rest.substr(0, 3);
      // Setting bit 0x20 lowercases ASCII letters, so "URL" and "Url" match too.
      if ((u[0] | 0x20) == 'u' && (u[1] | 0x20) == 'r' && (u[2] | 0x20) == 'l') {
        std::string_view after = Trim(rest.substr(3));
        // Without an "=", the three letters belong to the URL itself, as in "urls/a".
        if (!after.empty() && after[0] == '=') rest = Trim(after.substr(1));
      }
    }
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) rest.remove_prefix(1);
    return rest;
  };
  std::string_view t = Trim(s);
  std::size_t k = 0;
  while (k < t.size() && ((t[k] >= '0' && t[k] <= '9') || t[k] == '.')) ++k;
  // For "5; url=javascript:x" k is 1, the separators are skipped, url_after returns
  // "javascript:x", and the value is refused.
  if (k > 0 && k < t.size() && (t[k] == ';' || t[k] == ',' || IsUrlSpace(t[k]))) {
    std::string_view rest = t.substr(k);
    while (!rest.empty() && (IsUrlSpace(rest[0]) || rest[0] == ';' || rest[0] == ','))
      rest.remove_prefix(1);
    if (!IsSafeUrl(url_after(rest))) return false;
  }
  return !refresh || IsSafeUrl(url_after(t));
}

void EscapeJsString(std::string& out, std::string_view s, bool template_literal) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each `continue` in this switch moves on the outer loop, so ASCII bytes never reach the
      // UTF-8 decoding below.
      switch (c) {
        case '\\':
          out += "\\\\";
          continue;
        case '"':
          out += "\\u0022";
          continue;
        case '\'':
          out += "\\u0027";
          continue;
        case '`':
          out += "\\u0060";
          continue;
        case '<':
          out += "\\u003c";
          continue;
        case '>':
          out += "\\u003e";
          continue;
        case '&':
          out += "\\u0026";
          continue;
        case '/':
          out += "\\/";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '$':
          if (template_literal) {
            out += "\\u0024";
            continue;
          }
          out += '$';
          continue;
        default:
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
          continue;
      }
    }
    std::size_t len = 0;
    const std::uint32_t cp = DecodeUtf8(s, i, len);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of 1 tells a byte that failed to
    // decode from a real replacement character.
    if (cp == 0xFFFD && len == 1) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
}

// Makes the text match literally inside a regular expression. "a.b/" becomes "a\.b\/": the dot is
// escaped here, while "/" and "\" are left to EscapeJsString. The special characters are ASCII, so
// cutting at them cannot split a multi-byte character.
void EscapeJsRegexp(std::string& out, std::string_view s) {
  if (s.empty()) {
    out += "(?:)";  // not "//", which would start a comment
    return;
  }
  static constexpr std::string_view kSpecial = "^$.*+?()[]{}|";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kSpecial.find(s[i]) == std::string_view::npos) continue;
    EscapeJsString(out, s.substr(run, i - run), false);
    out += '\\';
    out += s[i];
    run = i + 1;
  }
  EscapeJsString(out, s.substr(run), false);
}

// Writes a value as a JavaScript literal, with maps and records as objects whose keys go through
// the same string escaping as the values.
void AppendJsValue(std::string& out, const Value& v, int depth) {
  // Bounds the recursion: anything nested deeper than 32 becomes null, and the brackets around it
  // are still closed.
  if (depth > 32) {
    out += "null";
    return;
  }
  switch (v.kind()) {
    case Value::Kind::kAbsent:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Value::Kind::kInt:
      fmt::format_to(std::back_inserter(out), "{}", v.AsInt());
      return;
    case Value::Kind::kString:
    case Value::Kind::kHTML:
      out += '"';
      EscapeJsString(out, v.Text(), false);
      out += '"';
      return;
    case Value::Kind::kTime:
      out += '"';
      EscapeJsString(out, timeutil::Format(v.AsTime()), false);
      out += '"';
      return;
    case Value::Kind::kList:
      out += '[';
      for (std::size_t i = 0; i < v.Len(); ++i) {
        if (i) out += ',';
        AppendJsValue(out, v.At(i), depth + 1);
      }
      out += ']';
      return;
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.Entries()) {
        if (!first) out += ',';
        first = false;
        out += '"';
        EscapeJsString(out, k, false);
        out += "\":";
        AppendJsValue(out, e, depth + 1);
      }
      out += '}';
      return;
    }
    case Value::Kind::kRecord: {
      out += '{';
      bool first = true;
      for (const Field& f : v.Type().fields) {
        if (!first) out += ',';
        first = false;
        out += '"';
        EscapeJsString(out, f.name, false);
        out += "\":";
        AppendJsValue(out, f.get(v.RecordData()), depth + 1);
      }
      out += '}';
      return;
    }
  }
}

// Allows only characters that cannot leave a plain value. Quotes, parentheses, ":", ";", "/" and
// "\" are refused, which rules out functions such as url(...), comments and a second declaration.
bool IsSafeCssValue(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || c >= 0x80) continue;
    switch (c) {
      case ' ':
      case '#':
      case '%':
      case ',':
      case '.':
      case '+':
      case '-':
      case '_':
      case '!':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Bytes of 0x80 and above pass through, keeping UTF-8 intact. "<b" becomes "\3c b"; without the
// space, CSS would read the "b" as a third hex digit.
void EscapeCssString(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c) || c >= 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case ' ':
      case '_':
      case '.':
      case ',':
      case '!':
      case '#':
      case '%':
      case '-':
      case '?':
      case '=':
      case '@':
      case '~':
        out += static_cast<char>(c);
        continue;
      default:
        // A hex escape; the space after it ends the escape and is dropped.
        fmt::format_to(std::back_inserter(out), "\\{:x} ", c);
    }
  }
}

// Stages without a case here append the text unchanged.
void ApplyTextStage(Stage stage, std::string& out, std::string_view in) {
  switch (stage) {
    case Stage::kAttr:
      return EscapeAttr(out, in, false, false);
    case Stage::kAttrUnquoted:
      return EscapeAttr(out, in, true, false);
    case Stage::kCssString:
      return EscapeCssString(out, in);
    case Stage::kJsUrl:
      return EscapeUrlQuery(out, in, false);
    default:
      out.append(in);
  }
}

}  // namespace tmpl

namespace tmpl {

// Text of kind kHTML is treated specially in two places: it is copied as it stands into HTML text,
// and loses its tags in RCDATA and attributes. In the other stages it is handled like any other
// text.
void ApplyValueStage(Stage stage, std::string& out, const Value& v, ValueScratch& scratch) {
  const bool html = v.kind() == Value::Kind::kHTML;
  if (stage == Stage::kElide) return;
  // Handled before the conversion to text because a literal depends on the kind: the integer 1 is
  // written bare, the string "1" in quotes.
  if (stage == Stage::kJsValue) {
    // Spaces keep the literal from running into the code around it
    // (x-{{.}} with -1 must not become x--1).
    out += ' ';
    AppendJsValue(out, v);
    out += ' ';
    return;
  }
  const std::string_view text = TextOf(v, scratch.text);
  switch (stage) {
    case Stage::kHtml:
      if (html) {
        out.append(text);
      } else {
        EscapeHtml(out, text);
      }
      return;
    case Stage::kRcdata:
    case Stage::kAttr:
    case Stage::kAttrUnquoted: {
      const bool unquoted = stage == Stage::kAttrUnquoted;
      if (html) {
        // The scratch buffer is reused between calls and StripTags only appends, so old content
        // must go first. It is separate from scratch.text, which was given to TextOf for the text
        // being read here.
        scratch.strip.clear();
        StripTags(scratch.strip, text);
        // Entities are kept because the text is already HTML, but quotes are still escaped, as
        // they may appear freely between tags.
        EscapeAttr(out, scratch.strip, unquoted, true);
      } else {
        EscapeAttr(out, text, unquoted, false);
      }
      return;
    }
    case Stage::kUrlStart:
      if (!IsSafeUrl(text)) {
        out.append(kUnsafeUrl);
        return;
      }
      NormalizeUrl(out, text);
      return;
    case Stage::kUrlPath:
      NormalizeUrl(out, text);
      return;
    case Stage::kUrlScheme:
      NormalizeUrl(out, text, true);
      return;
    case Stage::kUrlQuery:
      EscapeUrlQuery(out, text, false);
      return;
    case Stage::kSrcset:
      FilterSrcset(out, text);
      return;
    case Stage::kMeta:
    case Stage::kMetaRefresh:
      out.append(IsSafeMetaContent(text, stage == Stage::kMetaRefresh) ? text : kUnsafe);
      return;
    case Stage::kJsString:
    case Stage::kJsTmplLit:
      EscapeJsString(out, text, stage == Stage::kJsTmplLit);
      return;
    case Stage::kJsRegexp:
      EscapeJsRegexp(out, text);
      return;
    case Stage::kCssValue:
      out.append(IsSafeCssValue(text) ? text : kUnsafe);
      return;
    case Stage::kCssString:
      EscapeCssString(out, text);
      return;
    default:
      out.append(text);
      return;
  }
}

}  // namespace tmpl

namespace tmpl {
namespace {

// Stages whose result, for a text of the value's own kind, is made byte by
// byte: a text of bytes that each pass alone passes whole. The URL stages
// qualify because the bytes whose handling depends on their neighbours (":"
// deciding the scheme, "%" starting an escape) never pass on their own.
bool TreatsBytesAlone(Stage s) {
  switch (s) {
    case Stage::kNone:
    case Stage::kVerbatim:
    case Stage::kHtml:
    case Stage::kRcdata:
    case Stage::kAttr:
    case Stage::kAttrUnquoted:
    case Stage::kUrlStart:
    case Stage::kUrlPath:
    case Stage::kUrlScheme:
    case Stage::kUrlQuery:
    case Stage::kJsString:
    case Stage::kJsTmplLit:
    case Stage::kCssString:
    case Stage::kJsUrl:
      return true;
    default:
      return false;
  }
}

void RunStages(const Plan& plan, std::string& out, const Value& v, ValueScratch& scratch) {
  if (plan.wrap1 == Stage::kNone && !plan.fill_empty) {
    ApplyValueStage(plan.value, out, v, scratch);
    return;
  }
  std::string& a = scratch.stage_a;
  std::string& b = scratch.stage_b;
  a.clear();
  ApplyValueStage(plan.value, a, v, scratch);
  for (Stage wrap : {plan.wrap1, plan.wrap2}) {
    if (wrap == Stage::kNone) continue;
    b.clear();
    ApplyTextStage(wrap, b, a);
    std::swap(a, b);
  }
  if (plan.fill_empty && a.empty()) a = kUnsafe;
  out.append(a);
}

// True when every byte of `s` is in `pass`.
bool AllPass(const PassSet& pass, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    if (!(pass[p[i]] & pass[p[i + 1]] & pass[p[i + 2]] & pass[p[i + 3]])) return false;
  }
  for (; i < n; ++i) {
    if (!pass[p[i]]) return false;
  }
  return true;
}

}  // namespace

void SetPassSet(Plan& plan) {
  plan.pass = nullptr;
  plan.pass_texts = false;
  if (!TreatsBytesAlone(plan.value) || !TreatsBytesAlone(plan.wrap1) ||
      !TreatsBytesAlone(plan.wrap2) || plan.value == Stage::kNone) {
    return;
  }
  using Key = std::tuple<Stage, Stage, Stage>;
  static std::mutex mu;
  static std::map<Key, std::unique_ptr<const PassSet>> sets;
  const Key key{plan.value, plan.wrap1, plan.wrap2};
  const std::lock_guard lock(mu);
  auto& set = sets[key];
  if (!set) {
    auto made = std::make_unique<PassSet>();
    Plan slow = plan;
    slow.pass = nullptr;
    slow.fill_empty = false;
    ValueScratch scratch;
    std::string out;
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      out.clear();
      RunStages(slow, out, Value::View(std::string_view(&c, 1)), scratch);
      (*made)[static_cast<std::size_t>(b)] = out.size() == 1 && out[0] == c;
    }
    set = std::move(made);
  }
  plan.pass = set.get();
  bool bulk = false;
  switch (plan.value) {
    case Stage::kVerbatim:
    case Stage::kHtml:
    case Stage::kRcdata:
    case Stage::kAttr:
    case Stage::kAttrUnquoted:
      bulk = plan.wrap1 == Stage::kNone && !plan.fill_empty;
      break;
    default:
      break;
  }
  plan.pass_texts = !bulk;
}

void AppendEscaped(const Plan& plan, std::string& out, const Value& v, ValueScratch& scratch) {
  if (plan.pass != nullptr) {
    if (v.kind() == Value::Kind::kString && plan.pass_texts) {
      const std::string_view text = v.Text();
      if (!text.empty() && AllPass(*plan.pass, text)) {
        out.append(text);
        return;
      }
    } else if (v.kind() == Value::Kind::kInt) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v.AsInt()).ptr;
      const std::string_view text(digits, static_cast<std::size_t>(end - digits));
      if (AllPass(*plan.pass, text)) {
        out.append(text);
        return;
      }
    }
  }
  RunStages(plan, out, v, scratch);
}

}  // namespace tmpl
