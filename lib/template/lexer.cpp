/*
 * Cuts template source into tokens, one for each call of Next. The source alternates between two
 * modes: LexText hands out text up to the next "{{" and skips comments, then sets in_action_ so
 * that LexInAction reads tokens until "}}" switches back. Both move pos_ and line_ forward
 * together, and a trim marker on the closing side travels to the next text through
 * trim_next_text_. Token text is a view into the source, or into the lexer's own error_ for an
 * error, so both must outlive the tokens.
 */
#include "lib/template/lexer.h"

#include <fmt/format.h>

#include <algorithm>

namespace tmpl {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

int CountLines(std::string_view s) {
  int n = 0;
  // Only "\n" counts, so a "\r\n" pair is one line.
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

int ColumnAt(std::string_view src, std::size_t pos) {
  // A position past the end is treated as the end, so the scans below stay inside the text.
  pos = std::min(pos, src.size());
  std::size_t i = pos;
  while (i > 0 && src[i - 1] != '\n') --i;
  int column = 1;
  // UTF-8 continuation bytes (10xxxxxx) add nothing: a two-byte character at the start of a line
  // puts the byte after it at column 2.
  for (; i < pos; ++i) column += (static_cast<unsigned char>(src[i]) & 0xC0) != 0x80;
  return column;
}

Token Lexer::Next() {
  // Once the end or an error is reached the scan does not go on; the stored token is handed out
  // again.
  if (done_) return last_;
  Token t = in_action_ ? LexInAction() : LexText();
  if (t.type == Tok::kEOF || t.type == Tok::kError) {
    done_ = true;
    last_ = t;
  }
  return t;
}

// The line is passed in rather than read from line_, because a raw string or a text has already
// moved line_ past the token's start.
Token Lexer::Make(Tok type, std::size_t start, std::size_t end, int line, bool space) {
  Token t;
  t.type = type;
  t.text = src_.substr(start, end - start);
  t.line = line;
  t.pos = start;
  t.space_before = space;
  return t;
}

Token Lexer::Error(std::string message, int line, std::size_t pos) {
  // Token::text is only a view, so the message has to be stored in the lexer before the token can
  // point at it.
  error_ = std::move(message);
  Token t;
  t.type = Tok::kError;
  t.text = error_;
  t.line = line;
  t.pos = pos;
  return t;
}

bool Lexer::AtRightDelim(std::size_t pos, bool* trim) const {
  // The minus is a trim marker only after white space: "{{x -}}" trims, "{{x-}}" does not.
  if (src_.substr(pos, 3) == "-}}" && pos > 0 && IsSpace(src_[pos - 1])) {
    *trim = true;
    return true;
  }
  *trim = false;
  return src_.substr(pos, 2) == kRight;
}

Token Lexer::LexText() {
  for (;;) {
    std::size_t start = pos_;
    std::size_t delim = src_.find(kLeft, pos_);
    std::size_t end = delim == std::string_view::npos ? src_.size() : delim;
    // "{{-" trims only when white space follows, which leaves "{{-3}}" to be read as a negative
    // number.
    bool trim_left = delim != std::string_view::npos && delim + 3 < src_.size() &&
                     src_[delim + 2] == '-' && IsSpace(src_[delim + 3]);
    if (start < end) {
      std::size_t text_start = start;
      std::size_t text_end = end;
      int text_line = line_;
      if (trim_next_text_) {
        while (text_start < text_end && IsSpace(src_[text_start])) {
          // Line breaks trimmed from the front still count, so the token carries the line of its
          // first remaining character.
          text_line += src_[text_start] == '\n';
          ++text_start;
        }
      }
      if (trim_left) {
        while (text_end > text_start && IsSpace(src_[text_end - 1])) --text_end;
      }
      trim_next_text_ = false;
      line_ += CountLines(src_.substr(start, end - start));
      pos_ = end;
      // A text trimmed down to nothing gives no token, and the same call goes on to the delimiter.
      if (text_start < text_end) return Make(Tok::kText, text_start, text_end, text_line, false);
    }
    trim_next_text_ = false;
    if (delim == std::string_view::npos) return Make(Tok::kEOF, pos_, pos_, line_, false);

    // At "{{": a comment is skipped here, anything else starts an action.
    std::size_t p = delim + kLeft.size() + (trim_left ? 2 : 0);
    // The comment has to start right at p, which lies past "{{", or past "{{-" and one white space
    // character.
    if (src_.substr(p, 2) == "/*") {
      const int comment_line = line_;
      std::size_t close = src_.find("*/", p + 2);
      if (close == std::string_view::npos) return Error("unclosed comment", comment_line, delim);
      std::size_t after = close + 2;
      bool trim_right = false;
      // Exactly one space is accepted before "-}}" here; other spacing falls through to the error
      // below.
      if (src_.substr(after, 4) == " -}}") {
        trim_right = true;
        after += 4;
      } else if (src_.substr(after, 2) == kRight) {
        after += 2;
      } else {
        return Error("comment ends before closing delimiter", comment_line, delim);
      }
      line_ += CountLines(src_.substr(p, after - p));
      pos_ = after;
      trim_next_text_ = trim_right;
      continue;
    }
    // The white space after "{{-" is left unread, so LexInAction sees it and marks the first token
    // as having space before it.
    pos_ = delim + kLeft.size() + (trim_left ? 1 : 0);
    in_action_ = true;
    action_pos_ = delim;
    action_line_ = line_;
    return Make(Tok::kLeftDelim, delim, delim + kLeft.size(), line_, false);
  }
}

Token Lexer::LexInAction() {
  bool space = false;
  while (pos_ < src_.size() && IsSpace(src_[pos_])) {
    line_ += src_[pos_] == '\n';
    ++pos_;
    space = true;
  }
  // An action that runs to the end of the source is reported at its opening "{{", not at the end.
  if (pos_ >= src_.size()) return Error("unclosed action", action_line_, action_pos_);
  bool trim = false;
  if (AtRightDelim(pos_, &trim)) {
    std::size_t start = pos_;
    pos_ += trim ? 3 : 2;
    in_action_ = false;
    trim_next_text_ = trim;
    return Make(Tok::kRightDelim, start, pos_, line_, space);
  }
  const std::size_t start = pos_;
  const int line = line_;
  const char c = src_[pos_];
  auto one = [&](Tok type) {
    ++pos_;
    return Make(type, start, pos_, line, space);
  };
  switch (c) {
    case '|':
      return one(Tok::kPipe);
    case '(':
      return one(Tok::kLeftParen);
    case ')':
      return one(Tok::kRightParen);
    case ',':
      return one(Tok::kComma);
    case '=':
      return one(Tok::kAssign);
    case ':':
      if (src_.substr(pos_, 2) != ":=") return Error("expected :=", line, start);
      pos_ += 2;
      return Make(Tok::kDeclare, start, pos_, line, space);
    case '"':
    case '\'': {
      ++pos_;
      while (pos_ < src_.size() && src_[pos_] != c) {
        if (src_[pos_] == '\n') break;
        // The character after a backslash is skipped so that an escaped quote does not close the
        // literal. A line break is not skipped, so it still ends the scan as unterminated.
        if (src_[pos_] == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] != '\n') ++pos_;
        ++pos_;
      }
      if (pos_ >= src_.size() || src_[pos_] != c) {
        return Error(c == '"' ? "unterminated quoted string" : "unterminated character constant",
                     line, start);
      }
      ++pos_;
      return Make(c == '"' ? Tok::kString : Tok::kChar, start, pos_, line, space);
    }
    case '`': {
      std::size_t close = src_.find('`', pos_ + 1);
      if (close == std::string_view::npos)
        return Error("unterminated raw quoted string", line, start);
      line_ += CountLines(src_.substr(pos_, close - pos_));
      pos_ = close + 1;
      return Make(Tok::kRawString, start, pos_, line, space);
    }
    case '.':
      // ".A.b" becomes two field tokens, the second with space_before false; the parser uses that
      // to join them.
      if (pos_ + 1 < src_.size() && IsAlpha(src_[pos_ + 1])) {
        ++pos_;
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        Token t = Make(Tok::kField, start + 1, pos_, line, space);
        t.pos = start;  // at the dot
        return t;
      }
      if (pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1])) break;  // a number
      return one(Tok::kDot);
    case '$':
      ++pos_;
      while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
      return Make(Tok::kVariable, start, pos_, line, space);
    default:
      break;
  }
  if (IsDigit(c) || c == '.' ||
      ((c == '-' || c == '+') && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
    // Letters, "_" and dots are taken without checking, so 0x1F, 1_000 and even 1.5 are single
    // tokens; ParseInteger decides which are valid.
    ++pos_;
    while (pos_ < src_.size() && (IsAlnum(src_[pos_]) || src_[pos_] == '.')) ++pos_;
    return Make(Tok::kNumber, start, pos_, line, space);
  }
  if (IsAlpha(c)) {
    while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
    return Make(Tok::kIdentifier, start, pos_, line, space);
  }
  // Control and non-ASCII bytes are shown in hex, such as 0x07, to keep the message printable.
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return Error(
        fmt::format("unexpected character {:#04x} in action", static_cast<unsigned char>(c)), line,
        start);
  }
  return Error(fmt::format("unexpected \"{}\" in action", c), line, start);
}

}  // namespace tmpl
