// Lexer: splits template source into text and the tokens of {{ }} actions.
//
// Trim markers are applied here: "{{- " drops the white space before the
// action from the preceding text, " -}}" the white space after it from the
// following text. Comments ({{/* ... */}}) produce no token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class Tok : std::uint8_t {
  kText,        // literal text outside actions
  kLeftDelim,   // {{
  kRightDelim,  // }}
  kIdentifier,  // a function name or keyword
  kField,       // .Name (text without the dot)
  kVariable,    // $ or $name (text with the $)
  kDot,         // .
  kString,      // "quoted" (text with the quotes)
  kRawString,   // `raw` (text with the back quotes)
  kChar,        // 'c' (text with the quotes)
  kNumber,      // 42, -7, 0x1F
  kPipe,        // |
  kLeftParen,
  kRightParen,
  kComma,
  kDeclare,  // :=
  kAssign,   // =
  kEOF,
  kError,  // text holds the message
};

struct Token {
  Tok type = Tok::kEOF;
  std::string_view text;
  int line = 1;
  std::size_t pos = 0;        // byte offset in the source where the token (or the fault) starts
  bool space_before = false;  // white space separates it from the token before
};

// The 1-based column of byte `pos` of `src`, counted in characters (UTF-8
// sequences) from the start of its line.
int ColumnAt(std::string_view src, std::size_t pos);

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token; after kEOF or kError, the same again.
  Token Next();

 private:
  Token LexText();
  Token LexInAction();
  Token Make(Tok type, std::size_t start, std::size_t end, int line, bool space);
  Token Error(std::string message, int line, std::size_t pos);
  bool AtRightDelim(std::size_t pos, bool* trim) const;

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool in_action_ = false;
  std::size_t action_pos_ = 0;  // where the open action's "{{" stands
  int action_line_ = 1;
  bool trim_next_text_ = false;  // the last action ended with " -}}"
  bool done_ = false;
  Token last_;
  std::string error_;
};

}  // namespace tmpl
