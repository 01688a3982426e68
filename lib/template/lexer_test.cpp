/*
 * Checks the lexer by running it over short templates and comparing the whole token stream with an
 * expected list. Lex flattens each token to one string of kind, text and line, so a table row
 * covers splitting, trimming and line counting at once. Byte offsets and space_before are not part
 * of that string, so these tests do not check them.
 */
#include "lib/template/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tmpl {
namespace {

// Tokens as "type:text@line", text tokens as "T:text@line".
std::vector<std::string> Lex(std::string_view src) {
  Lexer lex(src);
  std::vector<std::string> out;
  for (;;) {
    Token t = lex.Next();
    // The end token is left out, so an expected list that stops without an error means the source
    // was read to its end.
    if (t.type == Tok::kEOF) break;
    std::string name;
    switch (t.type) {
      case Tok::kText:
        name = "T";
        break;
      case Tok::kLeftDelim:
        name = "{{";
        break;
      case Tok::kRightDelim:
        name = "}}";
        break;
      case Tok::kIdentifier:
        name = "id";
        break;
      case Tok::kField:
        name = "field";
        break;
      case Tok::kVariable:
        name = "var";
        break;
      case Tok::kDot:
        name = "dot";
        break;
      case Tok::kString:
        name = "str";
        break;
      case Tok::kRawString:
        name = "raw";
        break;
      case Tok::kChar:
        name = "char";
        break;
      case Tok::kNumber:
        name = "num";
        break;
      case Tok::kPipe:
        name = "|";
        break;
      case Tok::kLeftParen:
        name = "(";
        break;
      case Tok::kRightParen:
        name = ")";
        break;
      case Tok::kComma:
        name = ",";
        break;
      case Tok::kDeclare:
        name = ":=";
        break;
      case Tok::kAssign:
        name = "=";
        break;
      case Tok::kError:
        name = "error";
        break;
      case Tok::kEOF:
        break;
    }
    // The text is copied into the string because an error's view points into lex, which dies with
    // this function.
    out.push_back(name + ":" + std::string(t.text) + "@" + std::to_string(t.line));
    // Next repeats an error token without end, so the loop has to stop at the first one.
    if (t.type == Tok::kError) break;
  }
  return out;
}

using V = std::vector<std::string>;

// Between them the rows produce each token kind except the end and the error.
TEST(Lexer, TokensOfActions) {
  struct Case {
    std::string src;
    V want;
  } cases[] = {
      {"a{{.}}b", {"T:a@1", "{{:{{@1", "dot:.@1", "}}:}}@1", "T:b@1"}},
      {"{{.A.b $x $ | printf \"%d\" 'c' `r` -7 0x1F}}",
       {"{{:{{@1", "field:A@1", "field:b@1", "var:$x@1", "var:$@1", "|:|@1", "id:printf@1",
        "str:\"%d\"@1", "char:'c'@1", "raw:`r`@1", "num:-7@1", "num:0x1F@1", "}}:}}@1"}},
      {"{{$i, $e := .}}",
       {"{{:{{@1", "var:$i@1", ",:,@1", "var:$e@1", ":=::=@1", "dot:.@1", "}}:}}@1"}},
      {"{{$x = (len .)}}",
       {"{{:{{@1", "var:$x@1", "=:=@1", "(:(@1", "id:len@1", "dot:.@1", "):)@1", "}}:}}@1"}},
      // A line count that runs through text, actions and raw strings.
      {"a\nb{{`x\ny`}}\n{{.}}",
       {"T:a\nb@1", "{{:{{@2", "raw:`x\ny`@2", "}}:}}@3", "T:\n@3", "{{:{{@4", "dot:.@4",
        "}}:}}@4"}},
  };
  // The template is streamed out so that a failure shows which row it came from.
  for (const auto& c : cases) EXPECT_EQ(Lex(c.src), c.want) << c.src;
}

TEST(Lexer, TrimMarkersAndComments) {
  struct Case {
    std::string src;
    V want;
  } cases[] = {
      {"a  \n {{- . -}} \n b", {"T:a@1", "{{:{{@2", "dot:.@2", "}}:-}}@2", "T:b@3"}},
      // "{{-3}}" is the number -3, not a trim marker.
      {"a {{-3}} b", {"T:a @1", "{{:{{@1", "num:-3@1", "}}:}}@1", "T: b@1"}},
      {"a {{/* note */}} b", {"T:a @1", "T: b@1"}},
      {"a \n{{- /* note\n */ -}}\n b", {"T:a@1", "T:b@4"}},
      {"{{/* a */ }}", {"error:comment ends before closing delimiter@1"}},
      {"x\n{{/* a", {"T:x\n@1", "error:unclosed comment@2"}},
      {"{{ .x", {"{{:{{@1", "field:x@1", "error:unclosed action@1"}},
      {"{{\"ab}}", {"{{:{{@1", "error:unterminated quoted string@1"}},
      {"{{ # }}", {"{{:{{@1", "error:unexpected \"#\" in action@1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Lex(c.src), c.want) << c.src;
}

}  // namespace
}  // namespace tmpl
