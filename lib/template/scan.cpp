#include "lib/template/scan.h"

#include <algorithm>
#include <cstdint>

#include "lib/base/ascii.h"
#include "lib/template/literal.h"
#include "lib/template/transition.h"

namespace tmpl {
namespace scan {

bool IsSchemeByte(char c) {
  return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}
bool IsUrlIgnored(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// No branch leads back from kQueryOrFrag, and only "?" or "#" leads out of kPreQuery. For "a/b?c"
// the part is kScheme at "a", kPreQuery at "/" and kQueryOrFrag from "?" on. Leading white space
// leaves kNone as it is.
void AdvanceUrl(Context& c, char ch) {
  if (ch == '?' || ch == '#') {
    c.url = UrlPart::kQueryOrFrag;
  } else if (c.url == UrlPart::kNone && !IsHtmlSpace(ch)) {
    c.url = IsAsciiAlpha(ch) ? UrlPart::kScheme : UrlPart::kPreQuery;
  } else if (c.url == UrlPart::kScheme && !IsSchemeByte(ch) && !IsUrlIgnored(ch)) {
    c.url = UrlPart::kPreQuery;  // ":" ends the scheme; anything else shows there is none
  }
}

std::size_t JavascriptStart(std::string_view url) {
  constexpr std::string_view kScheme = "javascript:";
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  std::size_t k = 0;
  // For "\tJava\nScript:f()" the leading tab is skipped, the line break at 5 is passed over
  // without moving k, and the ":" at 12 completes the match, so 13 is returned.
  for (; i < url.size() && k < kScheme.size(); ++i) {
    if (IsUrlIgnored(url[i])) continue;
    if (Lower(url[i]) != kScheme[k]) return std::string_view::npos;
    ++k;
  }
  return k == kScheme.size() ? i : std::string_view::npos;
}

namespace {

using base::HexValue;

}  // namespace

std::string ScriptOfUrl(std::string_view url, bool& cut) {
  std::string bare;
  // Removing ignored bytes first lets an escape split by a line break, such as "%2\n2", still
  // decode to a quote. Decoded bytes are not looked at again: "%2522" gives "%22".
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

}  // namespace scan

namespace {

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
      // At the start of a script no operand comes before a "/", so it opens a regular expression
      // and is not a division.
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
        const int n = hex ? base::HexValue(d) : (d >= '0' && d <= '9' ? d - '0' : -1);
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

}  // namespace tmpl
