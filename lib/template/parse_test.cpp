/*
 * Pins down the behaviour of ParseFile from the outside. One test feeds it short sources, mostly
 * malformed, and compares the whole error message. The other parses a valid source and checks the
 * names, order and emptiness of the trees that come back.
 */
#include "lib/template/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace tmpl {
namespace {

// Builds sources too long to write out by hand; an `n` of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// Reduces a parse to one string, the error message or nothing on success, so a case whose `want`
// is empty asserts that its source parses.
std::string ParseError(std::string_view src) {
  auto r = ParseFile("t.html", "t.html", src);
  return r ? "" : r.error().message();
}

// Messages must match exactly, so rewording an error means updating its case. In the Čaršija case
// 18 characters precede foo on its line, giving column 19; counting bytes would give 21. The 5000
// parentheses start at column 3, so column 203 is the 201st.
TEST(Parse, ErrorsNameTheFilePositionAndWhatWasExpected) {
  struct Case {
    // Owned strings, because some sources are joined from temporaries that a view would outlive.
    std::string src;
    std::string want;
  } cases[] = {
      {"a\n{{if .x}}\nb", "t.html:3:2: expected {{end}} for {{if}} from line 2, found end of file"},
      {"{{range .}}{{else}}",
       "t.html:1:20: expected {{end}} for {{range}} from line 1, found end of file"},
      {"a\n\n{{end}}", "t.html:3:3: unexpected {{end}}"},
      {"{{else}}", "t.html:1:3: unexpected {{else}}"},
      {"{{if .}}{{else}}{{else}}{{end}}", "t.html:1:23: second {{else}} in {{if}}"},
      {"x\n{{ .a", "t.html:2:1: unclosed action"},
      {"{{if}}{{end}}", "t.html:1:3: missing value for {{if}}"},
      {"{{}}", "t.html:1:3: missing value in action"},
      {"{{$x}}", "t.html:1:3: undefined variable \"$x\""},
      {"{{$x = 1}}", "t.html:1:3: undefined variable \"$x\""},
      {"{{if $x := 1}}{{end}}{{$x}}", "t.html:1:24: undefined variable \"$x\""},
      {"{{foo 1}}", "t.html:1:3: function \"foo\" not defined"},
      // Columns count characters from the start of the fault's own line.
      {"<p>\n<b>Čaršija</b> {{ foo }}", "t.html:2:19: function \"foo\" not defined"},
      {"{{.a .b}}", "t.html:1:3: can't give arguments to a non-function, in action"},
      {"{{.a | .b}}",
       "t.html:1:8: a stage of a pipeline after \"|\" must be a function, in action"},
      {"{{nil}}", "t.html:1:3: nil is not a command"},
      {"{{break}}", "t.html:1:3: {{break}} outside {{range}}"},
      {"{{range .}}{{define \"x\"}}{{end}}{{end}}",
       "t.html:1:14: {{define}} inside another definition or action"},
      {"{{template .x}}",
       "t.html:1:12: expected a quoted template name in {{template}}, found \"x\""},
      {"{{template \"a\" . .}}",
       "t.html:1:16: can't give arguments to a non-function, in {{template}}"},
      {"{{1.5}}", "t.html:1:3: only integers are supported: \"1.5\""},
      {"{{99999999999999999999}}", "t.html:1:3: number out of range: \"99999999999999999999\""},
      {"{{\"\\q\"}}", "t.html:1:3: unknown escape \\q in quoted string"},
      {"{{(.a}}", "t.html:1:6: unexpected \"}}\" in action"},
      {"{{()}}", "t.html:1:3: empty parentheses in action"},
      {"{{printf \"%d\"(1)}}", ""},
      {"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{end}}",
       "t.html:2: template \"a\" is defined again (first at line 1)"},
      {"top {{define \"t.html\"}}again{{end}}",
       "t.html:1: template \"t.html\" is defined again (first at line 1)"},
      // A definition that is empty yields to the one with content, in either order.
      {"{{define \"a\"}} {{/* none */}} {{end}}{{define \"a\"}}y{{end}}", ""},
      {"{{define \"a\"}}y{{end}}{{define \"a\"}}\n{{end}}", ""},
      {"{{block \"b\" .}}{{break}}{{end}}", "t.html:1:18: {{break}} outside {{range}}"},
      // Nesting deep enough to exhaust the stack is refused.
      {"{{" + Repeat("(", 5000) + "1" + Repeat(")", 5000) + "}}",
       "t.html:1:203: parentheses nested too deeply"},
      {Repeat("{{if 1}}", 300), "t.html:1:1609: actions nested too deeply"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed source tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.src), c.want) << c.src;
}

// The name "a" is defined twice, first empty and then with content; its single entry without
// "(empty)" shows that the second definition was kept.
TEST(Parse, OneTreePerDefinitionTopLevelFirst) {
  auto r = ParseFile("f.html", "f.html",
                     "{{define \"b\"}}B{{end}}x{{block \"c\" .}}C{{end}}{{define \"a\"}}{{end}}"
                     "{{define \"a\"}}A{{end}}");
  // Must stop the test on failure, since the loop below dereferences `r`.
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const auto& t : *r) names.push_back(t->name + (t->Empty() ? "(empty)" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"f.html", "b", "c", "a"}));
}

}  // namespace
}  // namespace tmpl
