// Hostile values, inserted in every context, never change the page's
// elements and attributes, never leave the literal they are put in, and
// never bring in a script URL.
//
// The page's structure is read by a small tokenizer written apart from the
// engine, after the way browsers split HTML into tags (including the
// escaped states of script text that "<!--" and "<script" lead into).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/template/testing.h"

namespace tmpl {
namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool Alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// A reference that is not recognised is left as written: the "&" is copied alone and the scan goes
// on with the byte after it.
std::string Decode(std::string_view s) {
  // Enough of the character references for the values that escaping writes.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      const std::size_t semi = s.find(';', i);
      // The distance limit keeps a bare "&" from pairing with a semicolon far along in the text.
      if (semi != std::string_view::npos && semi - i < 10) {
        const std::string_view ref = s.substr(i + 1, semi - i - 1);
        std::optional<char> c;
        if (ref == "amp") c = '&';
        if (ref == "lt") c = '<';
        if (ref == "gt") c = '>';
        if (ref == "quot") c = '"';
        if (ref.size() > 1 && ref[0] == '#')
          c = static_cast<char>(std::stoi(std::string(ref.substr(1))));
        if (c) {
          out += *c;
          i = semi + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// What two renders are compared by. The tags hold attribute names but no values, so a different
// value leaves them equal while an added attribute or element does not.
struct Page {
  std::vector<std::string> tags;                           // "<a href title>", "</a>", "<!---->"
  std::vector<std::pair<std::string, std::string>> attrs;  // name, decoded value
  std::vector<std::string> raw;                            // text of script, style, title, textarea
};

// Text that stops right after the name is not an end tag here, since a browser needs the byte that
// follows to finish the name. The first test also makes sure that i + 2 is within the text before
// the second substr.
bool EndTagAt(std::string_view s, std::size_t i, std::string_view name) {
  if (s.substr(i, 2) != "</" || Lower(s.substr(i + 2, name.size())) != name) return false;
  const std::size_t after = i + 2 + name.size();
  return after < s.size() && (Space(s[after]) || s[after] == '/' || s[after] == '>');
}

// Where the text of a script element ends, following the script data,
// escaped and double-escaped states.
std::size_t ScriptEnd(std::string_view s, std::size_t i) {
  // In "<!--<script></script>--></script>" the state becomes kEscaped at 0 and kDouble at 4. The
  // end tag at 12 only leads back to kEscaped, "-->" at 21 restores kData, and the end tag at 24
  // is the one returned.
  enum { kData, kEscaped, kDouble } state = kData;
  for (; i < s.size(); ++i) {
    // This must run before the last test of the loop. An end tag met in kDouble only changes the
    // state, and were that done first, the same tag would also end the element.
    if (state != kDouble && EndTagAt(s, i, "script")) return i;
    if (state == kData && s.substr(i, 4) == "<!--") state = kEscaped;
    if (state != kData && s.substr(i, 3) == "-->") state = kData;
    if (state == kEscaped && s[i] == '<' && Lower(s.substr(i + 1, 6)) == "script" &&
        i + 7 < s.size() && (Space(s[i + 7]) || s[i + 7] == '/' || s[i + 7] == '>')) {
      state = kDouble;
    }
    if (state == kDouble && EndTagAt(s, i, "script")) state = kEscaped;
  }
  // A script that is never closed takes the rest of the page as its text.
  return s.size();
}

Page Parse(std::string_view s) {
  Page p;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (s.substr(i, 4) == "<!--") {
      // The search starts at i + 2, so that the dashes of the opening can also be those of the
      // close: "<!-->" is a whole comment, as in browsers.
      std::size_t end = s.find("-->", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 3;
      p.tags.push_back("<!---->");
      continue;
    }
    const bool end_tag = s.substr(i, 2) == "</";
    std::size_t j = i + (end_tag ? 2 : 1);
    if (j < s.size() && (s[j] == '!' || s[j] == '?' || (end_tag && !Alpha(s[j])))) {
      // A doctype or a bogus comment, to the next ">".
      const std::size_t end = s.find('>', j);
      i = end == std::string_view::npos ? s.size() : end + 1;
      p.tags.push_back("<!>");
      continue;
    }
    // A "<" with no letter after it, as in "a < b", is text and opens no tag.
    if (j >= s.size() || !Alpha(s[j])) {
      ++i;
      continue;
    }
    const std::size_t name_start = j;
    while (j < s.size() && !Space(s[j]) && s[j] != '/' && s[j] != '>') ++j;
    const std::string name = Lower(s.substr(name_start, j - name_start));
    std::string tag = (end_tag ? "</" : "<") + name;
    while (j < s.size() && s[j] != '>') {
      if (Space(s[j]) || s[j] == '/') {
        ++j;
        continue;
      }
      // The first byte is taken whatever it is, so each round moves forward. A stray "=" starts a
      // name, as in browsers: "<a =x>" has the attribute "=x". Stopping at "=" here would loop for
      // ever.
      const std::size_t a = j++;
      while (j < s.size() && !Space(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
      const std::string attr = Lower(s.substr(a, j - a));
      while (j < s.size() && Space(s[j])) ++j;
      std::string value;
      if (j < s.size() && s[j] == '=') {
        ++j;
        while (j < s.size() && Space(s[j])) ++j;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
          // Only the same kind of quote closes the value, so a ">" or the other quote inside it is
          // plain data. This is how a quote that escaping let through would show up: the rest of
          // the value would be read as further attributes.
          const std::size_t close = s.find(s[j], j + 1);
          const std::size_t stop = close == std::string_view::npos ? s.size() : close;
          value = Decode(s.substr(j + 1, stop - j - 1));
          j = stop + 1;
        } else {
          // A "/" does not end an unquoted value, so href=/a/b is one value, whereas between
          // attributes a "/" is skipped.
          const std::size_t v = j;
          while (j < s.size() && !Space(s[j]) && s[j] != '>') ++j;
          value = Decode(s.substr(v, j - v));
        }
      }
      tag += " " + attr;
      p.attrs.emplace_back(attr, value);
    }
    p.tags.push_back(tag + ">");
    i = j + 1;
    if (end_tag) continue;
    // Inside these elements tags are not markup, so the content is recorded whole and skipped. The
    // scan resumes at the end tag itself, which the next round reads as an ordinary tag.
    if (name == "script" || name == "style" || name == "title" || name == "textarea") {
      std::size_t end = i;
      if (name == "script") {
        end = ScriptEnd(s, i);
      } else {
        while (end < s.size() && !EndTagAt(s, end, name)) ++end;
      }
      p.raw.emplace_back(s.substr(i, end - i));
      i = end;
    }
  }
  return p;
}

// Most values carry their own way out, such as a quote, an end tag or a scheme. Some matter only
// when joined to the template's text: "script:alert(1)" after "java" makes "javascript:alert(1)",
// and "!--" or "/script " after a "<" makes "<!--" or "</script ". A new context that ends in half
// a token needs a value here that completes it.
const std::vector<std::string>& Hostile() {
  static const std::vector<std::string> values = {
      "",
      "\"",
      "'",
      "`",
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "' onmouseover='alert(1)",
      " onfocus=alert(1) autofocus ",
      "a=b c=d",
      "</script><script>alert(1)</script>",
      "</SCRIPT ><script>alert(1)</script>",
      "<!--<script>",
      "-->",
      "]]>",
      "</style><script>alert(1)</script>",
      "</title><script>alert(1)</script>",
      "</textarea><script>alert(1)</script>",
      "javascript:alert(1)",
      " JaVaScRiPt:alert(1)",
      "java\nscript:alert(1)",
      "data:text/html;base64,PHNjcmlwdD4=",
      "${alert(1)}",
      "\\",
      "\\\"",
      "\n\r\xE2\x80\xA8\xE2\x80\xA9",
      "/*",
      "*/",
      "//",
      "x/ alert(1) //",
      "url(javascript:alert(1))",
      "expression(alert(1))",
      "red;background:url(//evil)",
      "&quot;&#39;&lt;",
      std::string("\0a", 2),
      "\xC2\xA0/",
      "1, javascript:alert(1) 2x",
      "0;url=javascript:alert(1)",
      "script:alert(1)",
      "top.alert(1)",
      "%22);alert(1);//",
      "!--",
      "/script ",
      "/noscript ",
  };
  return values;
}

struct Context {
  std::string src;
  // Matched against the whole of the first raw text (script or style
  // content) or of the value of attribute `attr`.
  std::string attr;
  // When this is empty, only the checks of structure, URLs and raw text apply.
  std::string pattern;
};

// Patterns fix the exact output, spaces included. A value put in as a script expression is
// expected with a space on each side, so "var a = {{.}};" is matched with two spaces before the
// value and one before the semicolon. The context with a script comment expects the comment to be
// gone and its line break kept. The last one expects the template's own "<" to come out as \x3C.
const std::vector<Context>& Contexts() {
  static const std::vector<Context> contexts = {
      {"<p>{{.}}</p><i>after</i>", "", ""},
      {"<p title=\"{{.}}\" id=a>x</p>", "", ""},
      {"<p title='{{.}}' id=a>x</p>", "", ""},
      {"<p title={{.}} id=a>x</p>", "", ""},
      {"<p title=a{{.}} id=a>x</p>", "", ""},
      {"<a href=\"{{.}}\" id=a>x</a>", "", ""},
      {"<a href={{.}} id=a>x</a>", "", ""},
      {"<a href=\"/s?q={{.}}\" id=a>x</a>", "", ""},
      {"<img srcset=\"{{.}}\" alt=a>", "", ""},
      {"<img srcset=\"{{.}} 2x, /b.png 3x\" alt=a>", "", ""},
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.}}\"><p>x</p>", "", ""},
      {"<meta name=\"description\" content=\"{{.}}\"><p>x</p>", "", ""},
      {"<title>{{.}}</title><p>x</p>", "", ""},
      {"<textarea>{{.}}</textarea><p>x</p>", "", ""},
      {"<!-- {{.}} --><p>x</p>", "", ""},
      {"<script>var a = {{.}};</script><p>x</p>", "",
       R"(var a =  ("([^"\\\n]|\\.)*"|-?[0-9]+|true|false|null) ;)"},
      {"<script>var a = \"{{.}}\";</script><p>x</p>", "", R"(var a = "([^"\\\n]|\\.)*";)"},
      {"<script>var a = '{{.}}';</script><p>x</p>", "", R"(var a = '([^'\\\n]|\\.)*';)"},
      {"<script>var a = `{{.}}`;</script><p>x</p>", "", R"(var a = `([^`$\\]|\\.)*`;)"},
      {"<script>var a = `${ {{.}} }`;</script><p>x</p>", "",
       R"(var a = `\$\{  "([^"\\\n]|\\.)*"  \}`;)"},
      {"<script>var r = /{{.}}/;</script><p>x</p>", "", R"(var r = /([^/\\\n\[]|\\.)*/;)"},
      {"<script>// {{.}}\nvar a = 1;</script><p>x</p>", "", "\nvar a = 1;"},
      {"<button onclick=\"f({{.}})\" id=a>x</button>", "onclick", R"(f\( "([^"\\\n]|\\.)*" \))"},
      {"<button onclick='f(\"{{.}}\")' id=a>x</button>", "onclick", R"(f\("([^"\\\n]|\\.)*"\))"},
      {"<style>p { color: {{.}} }</style><p>x</p>", "",
       R"(p \{ color: [A-Za-z0-9 #%,.+_!\x80-\xff-]* \})"},
      {"<style>p { font-family: \"{{.}}\" }</style><p>x</p>", "",
       R"(p \{ font-family: "([^"\\\n]|\\.)*" \})"},
      {"<style>p { background: url({{.}}) }</style><p>x</p>", "",
       R"(p \{ background: url\(([^()'"\\\s]|\\[0-9a-f]+ )*\) \})"},
      {"<p style=\"color: {{.}}\" id=a>x</p>", "style", R"(color: [A-Za-z0-9 #%,.+_!\x80-\xff-]*)"},
      // Script in a javascript: URL, matched after percent-decoding.
      {"<a href=\"javascript:f({{.}})\" id=a>x</a>", "href",
       R"(javascript:f\( "([^"\\\n]|\\.)*" \))"},
      {"<a href=\"JavaScript:f('{{.}}')\" id=a>x</a>", "href",
       R"(JavaScript:f\('([^'\\\n]|\\.)*'\))"},
      {"<a href=\"java{{.}}\" id=a>x</a>", "", ""},
      // The first of repeated attributes counts.
      {"<script type=\"text/javascript\" type=\"text/template\">var a = {{.}};</script><p>x</p>",
       "", R"(var a =  ("([^"\\\n]|\\.)*"|-?[0-9]+|true|false|null) ;)"},
      {"<meta http-equiv=\"&#82;efresh\" content=\"0; url={{.}}\"><p>x</p>", "", ""},
      // Markup that a browser reads as such.
      {"<noscript><a href=\"{{.}}\" id=a>x</a></noscript><p>x</p>", "", ""},
      {"<? <textarea><a href=\"{{.}}\" id=a>x</a></textarea><p>x</p>", "", ""},
      {"<svg><title>{{.}}</title></svg><p>x</p>", "", ""},
      {"<script>var a = \"<{{.}}\";</script><p>x</p>", "", R"(var a = "(\\x3C)([^"\\\n]|\\.)*";)"},
  };
  return contexts;
}

// Gives the script text that a browser would run from the URL, so that "%27" is seen as the quote
// it becomes. A "%" without two hex digits after it is copied as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// With "java\nscript:alert(1)" the line break goes first, which leaves "javascript:alert(1)" and
// the answer true.
bool UnsafeUrl(std::string value) {
  // Browsers drop tabs and line breaks from URLs and leading controls.
  std::string url;
  for (char c : value) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;
  }
  // The length is given because the set starts with a NUL byte, at which a plain C string would
  // end.
  const auto start = url.find_first_not_of(std::string("\x00\x01 ", 3));
  url = Lower(start == std::string::npos ? "" : url.substr(start));
  // A srcset holds several URLs, so a scheme also counts after a comma and space, as in "1,
  // javascript:alert(1) 2x".
  for (std::string_view bad : {"javascript:", "data:", "vbscript:"}) {
    if (url.starts_with(bad) || url.find(", " + std::string(bad)) != std::string::npos) return true;
  }
  return false;
}

// Each context is first rendered with the harmless value "x", and that page's tags are what every
// hostile value must reproduce. Checks on URLs, raw text and the pattern follow, since a value can
// do harm without adding a tag.
TEST(Structure, HostileValuesNeverChangeThePage) {
  for (const Context& ctx : Contexts()) {
    auto benign = testing::Render(ctx.src, Value("x"));
    ASSERT_EQ(benign.error, "") << ctx.src;
    const Page want = Parse(benign.out);
    // A javascript: URL that the template writes itself is checked by its
    // pattern instead.
    const bool script_url = ctx.attr == "href";
    // Built once per context and used for all hostile values; emplace constructs it in place, as
    // RE2 objects cannot be copied.
    std::optional<RE2> pattern;
    if (!ctx.pattern.empty()) pattern.emplace(ctx.pattern);
    for (const std::string& h : Hostile()) {
      auto r = testing::Render(ctx.src, Value(h));
      ASSERT_EQ(r.error, "") << ctx.src;
      const Page got = Parse(r.out);
      EXPECT_EQ(got.tags, want.tags) << ctx.src << " with " << h << "\n  gives " << r.out;
      for (const auto& [name, value] : got.attrs) {
        // Only a refresh reads its content as a URL. In a description, "javascript:alert(1)" is
        // harmless text and may stay.
        const bool refresh = name == "content" && ctx.src.find("http-equiv") != std::string::npos;
        if ((name == "href" && !script_url) || name == "src" || name == "srcset" || refresh) {
          // A refresh value starts with a delay, so the URL is taken from after the first "url=":
          // "0; url=/x" is checked as "/x". That first one is the template's own, so a value with
          // another "url=" in it is still checked whole.
          EXPECT_FALSE(UnsafeUrl(name == "content" && value.find("url=") != std::string::npos
                                     ? value.substr(value.find("url=") + 4)
                                     : value))
              << ctx.src << " with " << h << "\n  gives " << r.out;
        }
      }
      for (const std::string& raw : got.raw) {
        // Either text would lead a browser into the escaped states that ScriptEnd follows, where
        // the template's own end tag may no longer close the script.
        const std::string lower = Lower(raw);
        EXPECT_EQ(lower.find("<!--"), std::string::npos) << ctx.src << " with " << h;
        EXPECT_EQ(lower.find("<script"), std::string::npos) << ctx.src << " with " << h;
      }
      if (pattern) {
        std::string part;
        if (ctx.attr.empty()) {
          part = got.raw.empty() ? "" : got.raw.front();
        } else {
          for (const auto& [name, value] : got.attrs) {
            if (name == ctx.attr) part = script_url ? PercentDecode(value) : value;
          }
        }
        // The match covers the whole text, so nothing may follow the literal. For a value of one
        // quote in "var a = \"{{.}}\";" an escaped quote fits the pattern, while a bare one would
        // end the string early and leave a quote that the pattern has no place for.
        EXPECT_TRUE(RE2::FullMatch(part, *pattern))
            << ctx.src << " with " << h << "\n  gives " << r.out << "\n  part " << part;
      }
    }
  }
}

}  // namespace
}  // namespace tmpl
