#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "lib/template/escapers.h"
#include "lib/template/testing.h"

namespace tmpl {
namespace {

using testing::Render;

struct Case {
  std::string src;  // reads the value as .x
  Value x;
  std::string want;
};

// Uses EXPECT rather than ASSERT, so a wrong row is reported and the rows after it still run.
// Comparing the error as well puts the template's fault into the report, not just a mismatch in
// the output. The source is added because the line number is the same for every row.
void Check(const Case& c) {
  auto r = Render(c.src, Value::Map({{"x", c.x}}));
  EXPECT_EQ(r.error, "") << c.src;
  EXPECT_EQ(r.out, c.want) << c.src;
}

const std::string kEvil = "<b>\"O'Reilly\" & co</b>";

TEST(Escape, TextAndAttributes) {
  const Case cases[] = {
      {"<p>{{.x}}</p>", kEvil, "<p>&lt;b&gt;&#34;O&#39;Reilly&#34; &amp; co&lt;/b&gt;</p>"},
      {"<p>{{.x}}</p>", Value(HTML{"<i>trusted</i>"}), "<p><i>trusted</i></p>"},
      {"<p>{{.x}}</p>", 42, "<p>42</p>"},
      {"<p>{{.x}}</p>", std::string("\0", 1), "<p>\xEF\xBF\xBD</p>"},
      {"<p title=\"{{.x}}\">", kEvil,
       "<p title=\"&lt;b&gt;&#34;O&#39;Reilly&#34; &amp; co&lt;/b&gt;\">"},
      {"<p title='{{.x}}'>", "' onclick='x", "<p title='&#39; onclick=&#39;x'>"},
      {"<P TITLE={{.x}}>", "a b>c=d`", "<P TITLE=a&#32;b&gt;c&#61;d&#96;>"},
      {"<p title={{.x}}>", "a\tb\nc", "<p title=a&#9;b&#10;c>"},
      // An empty unquoted value must not let the next attribute become its value.
      {"<input value={{.x}} name=q>", "", "<input value=qbunsafe name=q>"},
      {"<input value=a{{.x}} name=q>", "", "<input value=a name=q>"},
      // Trusted HTML in an attribute is its text, without its markup.
      {"<p title=\"{{.x}}\">", Value(HTML{"<b>bold</b> &amp; <!-- c -->\"q\""}),
       "<p title=\"bold &amp; &#34;q&#34;\">"},
      {"<title>{{.x}}</title>", Value(HTML{"<b>a</b> &lt;"}), "<title>a &lt;</title>"},
      {"<title>{{.x}}</title>", "</title><script>", "<title>&lt;/title&gt;&lt;script&gt;</title>"},
      {"<textarea>{{.x}}</textarea>", "</textarea>", "<textarea>&lt;/textarea&gt;</textarea>"},
      {"<xmp><p>{{.x}}</xmp>", "</xmp>", "<xmp><p>&lt;/xmp&gt;</xmp>"},
      // Comments in the template's markup are dropped, with what they hold.
      {"a<!-- note {{.x}} -->b<!---->c<!-->d", kEvil, "abcd"},
      {"<script type=\"text/template\"><p>{{.x}}</script>", "</script>",
       "<script type=\"text/template\"><p>&lt;/script&gt;</script>"},
      {"<p data-title=\"{{.x}}\">", "x\"y", "<p data-title=\"x&#34;y\">"},
      // srcdoc holds a document of its own: escaped as its text, then as an attribute.
      {"<iframe srcdoc=\"<p>{{.x}}\"></iframe>", "<script>&",
       "<iframe srcdoc=\"<p>&amp;lt;script&amp;gt;&amp;amp;\"></iframe>"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Escape, Urls) {
  const Case cases[] = {
      {"<a href=\"{{.x}}\">", "http://example.com/a b?q=1&r=\"2\"",
       "<a href=\"http://example.com/a%20b?q=1&amp;r=%222%22\">"},
      {"<a href=\"{{.x}}\">", "/relative/path#frag", "<a href=\"/relative/path#frag\">"},
      {"<a href=\"{{.x}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
      {"<a href=\"{{.x}}\">", "HTTPS://x", "<a href=\"HTTPS://x\">"},
      {"<a href=\"{{.x}}\">", "javascript:alert(1)", "<a href=\"#qbunsafe\">"},
      {"<a HREF=\"{{.x}}\">", "JavaScript:alert(1)", "<a HREF=\"#qbunsafe\">"},
      {"<a href=\"{{.x}}\">", " javascript:alert(1)", "<a href=\"#qbunsafe\">"},
      {"<a href=\"{{.x}}\">", "java\tscript:alert(1)", "<a href=\"#qbunsafe\">"},
      {"<a href=\"{{.x}}\">", "data:text/html,<script>", "<a href=\"#qbunsafe\">"},
      {"<a href=\"{{.x}}\">", "vbscript:x", "<a href=\"#qbunsafe\">"},
      {"<a href=' {{.x}}'>", "javascript:x", "<a href=' #qbunsafe'>"},
      {"<a href={{.x}}>", "javascript:x", "<a href=#qbunsafe>"},
      {"<a href={{.x}}>", "", "<a href=qbunsafe>"},
      {"<img src=\"{{.x}}\">", "x.png\" onerror=\"alert(1)",
       "<img src=\"x.png%22%20onerror=%22alert(1)\">"},
      {"<form action=\"{{.x}}\"><button formaction=\"{{.x}}\">", "javascript:x",
       "<form action=\"#qbunsafe\"><button formaction=\"#qbunsafe\">"},
      {"<a xlink:href=\"{{.x}}\">", "javascript:x", "<a xlink:href=\"#qbunsafe\">"},
      {"<a data-url=\"{{.x}}\">", "javascript:x", "<a data-url=\"#qbunsafe\">"},
      // Parts after the start are encoded, so they cannot bring a scheme.
      {"<a href=\"/{{.x}}\">", "javascript:x", "<a href=\"/javascript:x\">"},
      {"<a href=\"{{.x}}{{.x}}\">", "a:b", "<a href=\"#qbunsafea%3Ab\">"},
      {"<a href=\"/search?q={{.x}}&amp;n=1\">", "a&b c/d",
       "<a href=\"/search?q=a%26b%20c%2Fd&amp;n=1\">"},
      {"<a href=\"/p#{{.x}}\">", "x y", "<a href=\"/p#x%20y\">"},
      {"<a href=\"/{{.x}}\">", "%41%zz", "<a href=\"/%41%25zz\">"},
      {"<img srcset=\"{{.x}}\">", "a.png 1x, javascript:x 2x, b.png 100w",
       "<img srcset=\"a.png 1x, #qbunsafe, b.png 100w\">"},
      {"<img srcset=\"{{.x}}\">", "a.png onerror=x", "<img srcset=\"#qbunsafe\">"},
      {"<img srcset=\"{{.x}} 2x\">", "/i/a.png", "<img srcset=\"/i/a.png 2x\">"},
      {"<img srcset=\"{{.x}} 2x\">", "/a b.png", "<img srcset=\"#qbunsafe 2x\">"},
      // The URL that a refresh leads to.
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.x}}\">", "javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"0; url=qbunsafe\">"},
      {"<meta content=\"{{.x}}\" http-equiv=\"Refresh\">", "0;URL='javascript:alert(1)'",
       "<meta content=\"qbunsafe\" http-equiv=\"Refresh\">"},
      {"<meta http-equiv=\"refresh\" content=\"{{.x}}\">", "5; url=/next",
       "<meta http-equiv=\"refresh\" content=\"5; url=/next\">"},
      {"<meta name=\"description\" content=\"{{.x}}\">", "Vijesti: \"dana\"",
       "<meta name=\"description\" content=\"Vijesti: &#34;dana&#34;\">"},
      {"<meta name=\"x\" content=\"{{.x}}\">", "1, javascript:x",
       "<meta name=\"x\" content=\"qbunsafe\">"},
      {"<meta name=\"d\" content=\"{{with .x}}a {{.}}{{else}}b{{end}}\">", "x<y",
       "<meta name=\"d\" content=\"a x&lt;y\">"},
      {"<meta name=\"d\" content=\"{{if .x}}{{else}}a {{.x}}{{end}}\">", "x",
       "<meta name=\"d\" content=\"\">"},
  };
  for (const auto& c : cases) Check(c);
}

// In code a value becomes a literal with a space on both sides; in a string it is written without
// quotes, and in a regular expression its special characters are escaped. The space keeps
// operators apart: "1-" followed by -1 must not join into a decrement. An empty value in a regular
// expression becomes (?:), as two adjoining slashes would start a line comment.
TEST(Escape, Scripts) {
  const Case cases[] = {
      {"<script>var a = {{.x}};</script>", kEvil,
       "<script>var a =  \"\\u003cb\\u003e\\u0022O\\u0027Reilly\\u0022 \\u0026 "
       "co\\u003c\\/b\\u003e\" ;</script>"},
      {"<script>var a = {{.x}};</script>", -1, "<script>var a =  -1 ;</script>"},
      {"<script>x = 1-{{.x}};</script>", -1, "<script>x = 1- -1 ;</script>"},
      {"<script>var a = {{.x}};</script>", true, "<script>var a =  true ;</script>"},
      {"<script>var a = {{.x}};</script>", Value(), "<script>var a =  null ;</script>"},
      {"<script>var a = {{.x}};</script>",
       Value::List({1, "</script>", Value::Map({{"k", false}})}),
       "<script>var a =  [1,\"\\u003c\\/script\\u003e\",{\"k\":false}] ;</script>"},
      {"<script>var a = \"{{.x}}\";</script>", "\"; alert(1); \"\\\n\xE2\x80\xA8",
       "<script>var a = \"\\u0022; alert(1); \\u0022\\\\\\n\\u2028\";</script>"},
      {"<script>var a = '{{.x}}';</script>", "</SCRIPT><!--]]>",
       "<script>var a = '\\u003c\\/SCRIPT\\u003e\\u003c!--]]\\u003e';</script>"},
      {"<script>var a = `{{.x}}`;</script>", "${alert(1)}`",
       "<script>var a = `\\u0024{alert(1)}\\u0060`;</script>"},
      {"<script>var a = `p ${ {{.x}} } q`;</script>", "s",
       "<script>var a = `p ${  \"s\"  } q`;</script>"},
      {"<script>var a = `${ {a: `${ {{.x}} }`} } {{.x}}`;</script>", "s",
       "<script>var a = `${ {a: `${  \"s\"  }`} } s`;</script>"},
      {"<script>var r = /a{{.x}}b/;</script>", "x/.*[",
       "<script>var r = /ax\\/\\.\\*\\[b/;</script>"},
      {"<script>var r = /{{.x}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>x = y / {{.x}} / 2;</script>", 3, "<script>x = y /  3  / 2;</script>"},
      {"<script>return /{{.x}}/</script>", "a", "<script>return /a/</script>"},
      // "{" starts a block, after which "/" starts a regular expression.
      {"<script>if (a) {/{{.x}}/.test(b)}</script>", "c", "<script>if (a) {/c/.test(b)}</script>"},
      // White space beyond ASCII does not count as an operand before "/".
      {"<script>x =\xC2\xA0/{{.x}}/</script>", "c", "<script>x =\xC2\xA0/c/</script>"},
      // Comments (including HTML-like ones) hold no value and are dropped.
      {"<script>a = 1; // {{.x}}\nb = 2; /* {{.x}} */ c = 3;</script>", kEvil,
       "<script>a = 1; \nb = 2;   c = 3;</script>"},
      {"<script><!-- a\nb = {{.x}};\n--> c\n</script>", 1, "<script>\nb =  1 ;\n\n</script>"},
      // Markup-like text in the template's strings cannot break the element.
      {"<script>var s = \"</script>\", t = '<!--<SCRIPT>', r = /<script/;</script>", 0,
       "<script>var s = \"\\x3C/script>\", t = '\\x3C!--\\x3CSCRIPT>', r = "
       "/\\x3Cscript/;</script>"},
      {"<script>var t = `<!-- ${a} </ScRiPt>`;</script>", 0,
       "<script>var t = `\\x3C!-- ${a} \\x3C/ScRiPt>`;</script>"},
      {"<script>var s = \"\\</script>\";</script>", 0,
       "<script>var s = \"\\x3C/script>\";</script>"},
      {"<script type=\"\">{{.x}}</script>", "a", "<script type=\"\"> \"a\" </script>"},
      {"<script type=\"  \">{{.x}}</script>", "a", "<script type=\"  \"> \"a\" </script>"},
      {"<script TYPE=\"Text/JavaScript\">{{.x}}</script>", "a",
       "<script TYPE=\"Text/JavaScript\"> \"a\" </script>"},
      {"<script type=\"application/ld+json\">{\"n\": {{.x}}}</script>", "</script>",
       "<script type=\"application/ld+json\">{\"n\":  \"\\u003c\\/script\\u003e\" }</script>"},
      {"<button onclick=\"f({{.x}})\">", kEvil,
       "<button onclick=\"f( &#34;\\u003cb\\u003e\\u0022O\\u0027Reilly\\u0022 \\u0026 "
       "co\\u003c\\/b\\u003e&#34; )\">"},
      {"<button ONCLICK='f(\"{{.x}}\")'>", "\"'", "<button ONCLICK='f(\"\\u0022\\u0027\")'>"},
      {"<button onclick=\"f(&quot;{{.x}}&quot;)\">", "a'",
       "<button onclick=\"f(&quot;a\\u0027&quot;)\">"},
      {"<button onclick={{.x}}>", "a b", "<button onclick=&#32;&#34;a&#32;b&#34;&#32;>"},
      {"<script>var s = \"{{.x | js}}\";</script>", "a\"",
       "<script>var s = \"a\\u0022\";</script>"},
  };
  for (const auto& c : cases) Check(c);
}

// A javascript: URL that the template writes holds script: a value in it is
// a JavaScript literal, percent-encoded so that the URL decodes back to it.
TEST(Escape, JavascriptUrls) {
  const Case cases[] = {
      {"<a href=\"javascript:share({{.x}})\">", "top.alert(1)",
       "<a href=\"javascript:share(%20%22top.alert%281%29%22%20)\">"},
      {"<a href=\"javascript:void(x = {{.x}})\">", "a' b\"",
       "<a href=\"javascript:void(x = %20%22a%5Cu0027%20b%5Cu0022%22%20)\">"},
      {"<a href=\"javascript:f({{.x}})\">", 7, "<a href=\"javascript:f(%207%20)\">"},
      // The scheme in any letter case, after spaces, with tabs inside it or
      // written with character references.
      {"<a HREF=\" JaVaScRiPt:f({{.x}})\">", "x", "<a HREF=\" JaVaScRiPt:f(%20%22x%22%20)\">"},
      {"<a href=\"java&Tab;script:f({{.x}})\">", "x",
       "<a href=\"java&Tab;script:f(%20%22x%22%20)\">"},
      {"<a href=\"&#106;avascript&colon;f({{.x}})\">", "x",
       "<a href=\"&#106;avascript&colon;f(%20%22x%22%20)\">"},
      // Strings, also ones whose quotes the URL writes percent-encoded.
      {"<a href=\"javascript:f('{{.x}}')\">", "'-alert(1)-'",
       "<a href=\"javascript:f('%5Cu0027-alert%281%29-%5Cu0027')\">"},
      {"<a href=\"javascript:f(%22{{.x}}%22)\">", "\"",
       "<a href=\"javascript:f(%22%5Cu0022%22)\">"},
      {"<a href=javascript:f({{.x}})>", "a b", "<a href=javascript:f(%20%22a%20b%22%20)>"},
      {"<iframe src=\"javascript:{{.x}}\"></iframe><form action=\"JAVASCRIPT:f({{.x}})\">", "%41",
       "<iframe src=\"javascript:%20%22%2541%22%20\"></iframe><form "
       "action=\"JAVASCRIPT:f(%20%22%2541%22%20)\">"},
      {"<a href=\"javascript:f() // {{.x}}\">", "x", "<a href=\"javascript:f() // \">"},
      // Not the start of a scheme: "java" before a value cannot become one.
      {"<a href=\"java{{.x}}\">", "script:alert(1)", "<a href=\"javascript%3Aalert(1)\">"},
      {"<a href=\"tel:{{.x}}\">", "+1:2", "<a href=\"tel:+1:2\">"},
  };
  for (const auto& c : cases) Check(c);
}

// Where a browser would read the markup differently from how it is
// written: repeated attributes (the first counts), foreign content, and the
// elements whose text is raw.
TEST(Escape, MarkupReadAsABrowserReadsIt) {
  const Case cases[] = {
      {"<script type=\"text/javascript\" type=\"text/template\">{{.x}}</script>", "alert(1)",
       "<script type=\"text/javascript\" type=\"text/template\"> \"alert(1)\" </script>"},
      {"<script type=\"text/template\" TYPE=\"text/javascript\"><b>{{.x}}</b></script>", "<i>",
       "<script type=\"text/template\" TYPE=\"text/javascript\"><b>&lt;i&gt;</b></script>"},
      {"<script type=\"text/java&#115;cript\">{{.x}}</script>", "a",
       "<script type=\"text/java&#115;cript\"> \"a\" </script>"},
      {"<script/type=\"text/template\">{{.x}}</script>", "<i>",
       "<script/type=\"text/template\">&lt;i&gt;</script>"},
      {"<script\ntype=text/template>{{.x}}</script>", "<i>",
       "<script\ntype=text/template>&lt;i&gt;</script>"},
      {"<script language=\"JavaScript\">{{.x}}</script>", "a",
       "<script language=\"JavaScript\"> \"a\" </script>"},
      {"<script language=\"vbscript\">{{.x}}</script>", "<i>",
       "<script language=\"vbscript\">&lt;i&gt;</script>"},
      {"<script language=\"vbscript\" type=\"\">{{.x}}</script>", "a",
       "<script language=\"vbscript\" type=\"\"> \"a\" </script>"},
      // A type that an action writes is taken as JavaScript.
      {"<script type=text/{{.x}}>var a = {{.x}};</script>", "javascript",
       "<script type=text/javascript>var a =  \"javascript\" ;</script>"},
      {"<a href=\"{{.x}}\" href=\"/\">", "javascript:x", "<a href=\"#qbunsafe\" href=\"/\">"},
      {"<meta http-equiv=\"&#82;efresh\" content=\"0; url={{.x}}\">", "javascript:alert(1)",
       "<meta http-equiv=\"&#82;efresh\" content=\"0; url=qbunsafe\">"},
      {"<meta http-equiv=\"refresh\" http-equiv=\"x\" content=\"0; url={{.x}}\">", "javascript:1",
       "<meta http-equiv=\"refresh\" http-equiv=\"x\" content=\"0; url=qbunsafe\">"},
      // <noscript> is read as markup, which is what a browser without
      // scripting does.
      {"<noscript><a href=\"{{.x}}\">{{.x}}</a></noscript>{{.x}}", "javascript:x",
       "<noscript><a href=\"#qbunsafe\">javascript:x</a></noscript>javascript:x"},
      {"<template><a href=\"{{.x}}\"></a></template>", "javascript:x",
       "<template><a href=\"#qbunsafe\"></a></template>"},
      {"<frameset><frame src=\"{{.x}}\"></frameset>", "javascript:x",
       "<frameset><frame src=\"#qbunsafe\"></frameset>"},
      {"<iframe>{{.x}}</iframe><noembed>{{.x}}</noembed><noframes>{{.x}}</noframes>", "</x>",
       "<iframe>&lt;/x&gt;</iframe><noembed>&lt;/x&gt;</noembed><noframes>&lt;/x&gt;</noframes>"},
      // Inside <svg> and <math>; self-closed or closed, they end.
      {"<svg><title>{{.x}}</title><a href=\"{{.x}}\"></a><style>a{fill:{{.x}}}</style></svg>",
       "javascript:x",
       "<svg><title>javascript:x</title><a "
       "href=\"#qbunsafe\"></a><style>a{fill:qbunsafe}</style></svg>"},
      {"<svg><script>f({{.x}}) && g()</script></svg>", "</script><b>",
       "<svg><script>f( \"\\u003c\\/script\\u003e\\u003cb\\u003e\" ) && g()</script></svg>"},
      {"<svg/><math></math><script>a<b</script>", 0, "<svg/><math></math><script>a<b</script>"},
      // Declarations and bogus comments end at the first ">".
      {"<!DOCTYPE html><p>{{.x}}</p>", "<", "<!DOCTYPE html><p>&lt;</p>"},
      {"<? <textarea><a href=\"{{.x}}\"></a>", "javascript:x",
       "<? <textarea><a href=\"#qbunsafe\"></a>"},
      // In a script's strings, a "<" that a value could complete into
      // "<!--" or "</script" is written as \x3C.
      {"<script>var s = \"<{{.x}}\";</script>", "!--", "<script>var s = \"\\x3C!--\";</script>"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Escape, Styles) {
  const Case cases[] = {
      {"<style>p { color: {{.x}} }</style>", "#fff", "<style>p { color: #fff }</style>"},
      {"<style>p { font: {{.x}} }</style>", "12px Arial, sans-serif",
       "<style>p { font: 12px Arial, sans-serif }</style>"},
      {"<style>p { color: {{.x}} }</style>", "red; background: url(x)",
       "<style>p { color: qbunsafe }</style>"},
      {"<style>p { width: {{.x}} }</style>", "expression(alert(1))",
       "<style>p { width: qbunsafe }</style>"},
      {"<style>p { color: {{.x}} }</style>", "red /* x", "<style>p { color: qbunsafe }</style>"},
      {"<style>p { color: {{.x}} }</style>", "</style><script>",
       "<style>p { color: qbunsafe }</style>"},
      {"<style>p { color: {{.x}} }</style>", "a>b", "<style>p { color: qbunsafe }</style>"},
      {"<style>p { font-family: \"{{.x}}\" }</style>", "a\"</style><b>",
       "<style>p { font-family: \"a\\22 \\3c \\2f style\\3e \\3c b\\3e \" }</style>"},
      {"<style>p { background: url({{.x}}) }</style>", "javascript:x",
       "<style>p { background: url(#qbunsafe) }</style>"},
      {"<style>p { background: url('/i/{{.x}}') }</style>", "a') b",
       "<style>p { background: url('/i/a\\27 \\29 %20b') }</style>"},
      {"<p style=\"color: {{.x}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.x}}\">", "red\" onclick=\"x", "<p style=\"color: qbunsafe\">"},
      {"<p style='background: url(\"{{.x}}\")'>", "a\"b", "<p style='background: url(\"a%22b\")'>"},
      {"<style>/* {{.x}} */ p {}</style>", kEvil, "<style>  p {}</style>"},
      // The browser ends a style element at its end tag, escaped or not.
      {"<style>p { content: \"\\</style><p title=\"{{.x}}\">", "\"",
       "<style>p { content: \"\\</style><p title=\"&#34;\">"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(Escape, MarkupThatCannotBeEscapedFailsBeforeWriting) {
  struct Fail {
    std::string src;
    std::string want;
  } cases[] = {
      {"<a href=\"x",
       "template: t.html: \"t.html\" cannot be escaped: it ends inside a URL in a double-quoted "
       "attribute value, before any query, not in element text"},
      {"<p\n title",
       "template: t.html: \"t.html\" cannot be escaped: it ends inside an attribute name, not in "
       "element text"},
      {"<script>var a = 1;",
       "template: t.html: \"t.html\" cannot be escaped: it ends inside JavaScript where a regular "
       "expression may start, not in element text"},
      {"<p {{.x}}>",
       "template: t.html:1: \"t.html\" cannot be escaped: an action inside a tag, where an "
       "attribute name is expected"},
      {"<p {{.x}}=1>",
       "template: t.html:1: \"t.html\" cannot be escaped: an action inside a tag, where an "
       "attribute name is expected"},
      {"<p on{{.x}}=1>",
       "template: t.html:1: \"t.html\" cannot be escaped: an action inside or next to an attribute "
       "name"},
      {"<p title{{.x}}>",
       "template: t.html:1: \"t.html\" cannot be escaped: an action inside or next to an attribute "
       "name"},
      {"<p on{{/* c */}}click=\"{{.x}}\">",
       "template: t.html:1: \"t.html\" cannot be escaped: an attribute name is split by an action "
       "or a comment"},
      {"x\n{{if .x}}<a href=\"{{end}}\">",
       "template: t.html:2: \"t.html\" cannot be escaped: the branches of {{if}} end in different "
       "contexts: inside a URL in a double-quoted attribute value, at its start, and inside "
       "element text"},
      {"<a {{if .x}}href{{else}}title{{end}}=\"{{.x}}\">",
       "template: t.html:1: \"t.html\" cannot be escaped: the branches of {{if}} end in different "
       "contexts: inside an attribute name, and inside an attribute name"},
      {"{{with .x}}<p title='{{else}}<p title=\"{{end}}'>",
       "template: t.html:1: \"t.html\" cannot be escaped: the branches of {{with}} end in "
       "different contexts: inside an attribute value in a single-quoted attribute value, and "
       "inside an attribute value in a double-quoted attribute value"},
      {"{{range .x}}<a href=\"{{end}}",
       "template: t.html:1: \"t.html\" cannot be escaped: {{range}} starts inside element text but "
       "its body ends inside a URL in a double-quoted attribute value, at its start"},
      {"<script>{{if .x}}a{{else}}({{end}} /x/</script>",
       "template: t.html:1: \"t.html\" cannot be escaped: '/' could start a division or a regular "
       "expression here"},
      {"<script>`${ {{if .x}}}`{{end}}`</script>",
       "template: t.html:1: \"t.html\" cannot be escaped: the branches of {{if}} end in different "
       "contexts: inside JavaScript where a division may follow, and inside JavaScript where a "
       "regular expression may start (1 template literal substitution(s) open, 0 brace(s) open)"},
      {"{{define \"attr\"}}{{.}}{{end}}<p {{template \"attr\" .x}}>",
       "template: t.html:1: \"attr\" cannot be escaped: an action inside a tag, where an attribute "
       "name is expected"},
      {"<a href=\"javascript:f(%2{{.x}})\">",
       "template: t.html:1: \"t.html\" cannot be escaped: a percent escape in a javascript: URL is "
       "split by an action"},
      {"<a href=\"java{{if .x}}script:{{end}}\">",
       "template: t.html:1: \"t.html\" cannot be escaped: a URL's scheme is split by an action or "
       "a comment"},
      {"<meta content=\"0; url={{.x}}\" http-equiv=\"refresh\">",
       "template: t.html:1: \"t.html\" cannot be escaped: the http-equiv of a <meta> comes after a "
       "content value that holds an action: put http-equiv first"},
      {"<meta content=\"0; url={{if .x}}/a{{else}}{{.x}}{{end}}\" http-equiv=\"refresh\">",
       "template: t.html:1: \"t.html\" cannot be escaped: the http-equiv of a <meta> comes after a "
       "content value that holds an action: put http-equiv first"},
      {"<p>\n<svg><script>if (a < b) f();</script></svg>",
       "template: t.html:2: \"t.html\" cannot be escaped: inside <svg> or <math>, the text of "
       "<script> holds \"<\", which a browser may read as markup there"},
      {"<svg></math><style>a::after{content:\"&lt;\"}</style>",
       "template: t.html:1: \"t.html\" cannot be escaped: inside <svg> or <math>, the text of "
       "<style> holds \"&\", which a browser may read as markup there"},
      {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "template: t.html:1: \"t.html\" cannot be escaped: inside <noscript>, \"</noscript\" stands "
       "where it does not end the element, but a browser with scripting on ends it there"},
      {"<noscript><p title=\"<{{.x}}\"></noscript>",
       "template: t.html:1: \"t.html\" cannot be escaped: inside <noscript>, text that a value "
       "could complete into \"</noscript\" ends before an action"},
      {"<p><plaintext>{{.x}}",
       "template: t.html:1: \"t.html\" cannot be escaped: <plaintext> makes a browser read the "
       "rest of the page as text, which cannot be escaped"},
      {"<{{.x}}>",
       "template: t.html:1: \"t.html\" cannot be escaped: \"<\" or \"</\" ends a text, where the "
       "value of an action could make it a tag"},
      {"<!{{.x}}>",
       "template: t.html:1: \"t.html\" cannot be escaped: a \"<!\", \"<?\" or \"</\" declaration "
       "is not closed by \">\" before an action or the end of the template"},
      {"<title></{{.x}}</title>",
       "template: t.html:1: \"t.html\" cannot be escaped: text inside <title> ends before an "
       "action in a way that the value could complete into its end tag"},
      {"<style>p { background: url(<{{.x}}) }</style>",
       "template: t.html:1: \"t.html\" cannot be escaped: text inside <style> ends before an "
       "action in a way that the value could complete into its end tag"},
      {"<script type=\"text/template\"><!--<script></script><p title=\"{{.x}}\"></script>",
       "template: t.html:1: \"t.html\" cannot be escaped: the text of a <script> that is not "
       "JavaScript holds \"<!--\", or text that a value could complete into it, after which a "
       "browser may not end the element at \"</script>\""},
      {"{{template \"nope\"}}",
       "template: t.html:1: \"t.html\" cannot be escaped: it calls template \"nope\", which is "
       "undefined"},
  };
  for (const auto& c : cases) {
    Set set;
    ASSERT_TRUE(set.AddFile("t.html", "t.html", c.src)) << c.src;
    for (int i = 0; i < 2; ++i) {  // the same failure every time
      base::StringWriter w;
      auto r = set.Execute(w, "t.html", Value::Map({{"x", "v"}}));
      ASSERT_FALSE(r) << c.src;
      EXPECT_EQ(r.error().message(), c.want) << c.src;
      EXPECT_EQ(w.str(), "") << c.src;
    }
  }
}

TEST(Escape, CalleesAreEscapedForEachContextTheyAreCalledFrom) {
  auto r = Render(
      "{{define \"v\"}}{{.}}{{end}}"
      "<p>{{template \"v\" .x}}</p><a href=\"{{template \"v\" .x}}\">"
      "<script>var a = {{template \"v\" .x}};</script>",
      Value::Map({{"x", "javascript:<x>"}}));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.out,
            "<p>javascript:&lt;x&gt;</p><a href=\"#qbunsafe\"><script>var a =  "
            "\"javascript:\\u003cx\\u003e\" ;</script>");
  // A callee may leave the caller in another context, and a recursive one
  // must end where it started.
  EXPECT_EQ(Render("{{define \"open\"}}<a href=\"{{end}}{{template \"open\"}}{{.x}}\">",
                   Value::Map({{"x", "javascript:"}}))
                .out,
            "<a href=\"#qbunsafe\">");
  EXPECT_EQ(Render("{{define \"r\"}}{{if .}}<b>{{template \"r\" "
                   "false}}</b>{{end}}{{end}}{{template \"r\" true}}",
                   Value())
                .out,
            "<b></b>");
  EXPECT_EQ(
      Render("{{define \"r\"}}{{template \"r\"}}<b title=\"{{end}}{{template \"r\"}}", Value())
          .error,
      "template: t.html:1: \"r\" cannot be escaped: it calls itself, and it ends inside an "
      "attribute value in a double-quoted attribute value where it started inside element text");
}

// The shortcut that appends a text of passing bytes as it stands must give
// what running the stages gives, for every plan that has one and for texts
// that mix passing bytes with those that need escaping.
TEST(Escape, PassingBytesGiveWhatTheStagesGive) {
  const Stage values[] = {Stage::kVerbatim, Stage::kHtml,         Stage::kRcdata,
                          Stage::kAttr,     Stage::kAttrUnquoted, Stage::kUrlStart,
                          Stage::kUrlPath,  Stage::kUrlScheme,    Stage::kUrlQuery,
                          Stage::kJsString, Stage::kJsTmplLit,    Stage::kCssString,
                          Stage::kSrcset,   Stage::kMeta,         Stage::kCssValue};
  const Stage wraps[] = {Stage::kNone, Stage::kAttr, Stage::kAttrUnquoted, Stage::kCssString,
                         Stage::kJsUrl};
  // Mostly bytes that some stage treats specially, some of any value.
  const std::string special =
      "abcXYZ019-._~:/?#%&'\"<>= \t\n`\\$@!()*+,;[]{}^|\x7f\xc3\xa9\xe2\x80\xa8";
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  int shortcuts = 0;
  for (Stage value : values) {
    for (Stage w1 : wraps) {
      for (Stage w2 : wraps) {
        if (w1 == Stage::kNone && w2 != Stage::kNone) continue;
        for (bool fill : {false, true}) {
          Plan fast{value, w1, w2, fill};
          SetPassSet(fast);
          Plan slow = fast;
          slow.pass = nullptr;
          shortcuts += fast.pass != nullptr;
          ValueScratch scratch;
          for (int i = 0; i < 300; ++i) {
            std::string text;
            const std::size_t len = next() % 12;
            for (std::size_t k = 0; k < len; ++k) {
              text += next() % 4 == 0 ? static_cast<char>(next() % 256)
                                      : special[next() % special.size()];
            }
            // Plain texts, which take the shortcut, as often as mixed ones.
            if (i % 2 == 0) {
              std::erase_if(text, [&](char c) {
                return fast.pass != nullptr && !(*fast.pass)[static_cast<unsigned char>(c)];
              });
            }
            for (const Value& v :
                 {Value::View(text), Value(static_cast<std::int64_t>(next()) - 8000000)}) {
              std::string got, want;
              AppendEscaped(fast, got, v, scratch);
              AppendEscaped(slow, want, v, scratch);
              ASSERT_EQ(got, want) << "stages " << int(value) << "/" << int(w1) << "/" << int(w2)
                                   << " fill " << fill << " text \"" << text << "\"";
            }
          }
        }
      }
    }
  }
  EXPECT_GT(shortcuts, 0);
}

}  // namespace
}  // namespace tmpl
