// The CSS scanner: follows strings, url() and comments; in a style element
// it drops comments and stops at the end tag.
#include "lib/template/scan.h"

namespace tmpl::scan {

// Scans from i and returns the index where it stopped: the "<" of the end tag, or the end of the
// text. The state stays in c_, so a string or url() cut by an action goes on in the next text.
std::size_t CodeScanner::Css(std::size_t i) {
  while (i < s_.size()) {
    const char ch = s_[i];
    if (Body() && ch == '<' && IsEndTag(s_, i, "style") && c_.state != State::kCSSBlockCmt)
      return i;
    switch (c_.state) {
      case State::kCSS:
        if (s_.substr(i, 2) == "/*") {
          c_.state = State::kCSSBlockCmt;
          i += 2;
          continue;
        }
        // A backslash pair is passed over whole, so an escaped quote opens no string. A "<" is
        // kept out of the pair so that the end tag test above still sees it on the next turn.
        if (ch == '\\' && i + 1 < s_.size() && s_[i + 1] != '<') {
          Emit(s_.substr(i, 2));
          i += 2;
          continue;
        }
        if (ch == '"') c_.state = State::kCSSDqStr;
        if (ch == '\'') c_.state = State::kCSSSqStr;
        if (HasFold(s_, i, "url(") &&
            (i == 0 || !(IsAsciiAlpha(s_[i - 1]) || IsAsciiDigit(s_[i - 1]) || s_[i - 1] == '-' ||
                         s_[i - 1] == '_'))) {
          std::size_t j = i + 4;
          while (j < s_.size() && IsHtmlSpace(s_[j])) ++j;
          c_.url = UrlPart::kNone;
          if (j < s_.size() && s_[j] == '"') {
            c_.state = State::kCSSDqURL, ++j;
          } else if (j < s_.size() && s_[j] == '\'') {
            c_.state = State::kCSSSqURL, ++j;
          } else {
            c_.state = State::kCSSURL;
          }
          // The opening quote is emitted here with the rest; the next turn would take it for the
          // closing one.
          Emit(s_.substr(i, j - i));
          i = j;
          continue;
        }
        Emit(ch);
        ++i;
        continue;
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL: {
        if (ch == '\\' && i + 1 < s_.size() && s_[i + 1] != '<') {
          Emit(s_.substr(i, 2));
          // The pair bypasses AdvanceUrl, so the URL is marked as begun here. Left at kNone, a
          // value after it would be escaped as the start of a URL.
          if (c_.state != State::kCSSDqStr && c_.state != State::kCSSSqStr &&
              c_.url == UrlPart::kNone) {
            c_.url = UrlPart::kPreQuery;
          }
          i += 2;
          continue;
        }
        Emit(ch);
        ++i;
        const bool dq = c_.state == State::kCSSDqStr || c_.state == State::kCSSDqURL;
        const bool sq = c_.state == State::kCSSSqStr || c_.state == State::kCSSSqURL;
        // A line break ends a quoted string or URL just as its quote does, but not an unquoted
        // url().
        if ((dq && ch == '"') || (sq && ch == '\'') || (c_.state == State::kCSSURL && ch == ')') ||
            ((dq || sq) && (ch == '\n' || ch == '\r' || ch == '\f'))) {
          c_.state = State::kCSS;
          c_.url = UrlPart::kNone;
        } else if (c_.state == State::kCSSDqURL || c_.state == State::kCSSSqURL ||
                   c_.state == State::kCSSURL) {
          AdvanceUrl(c_, ch);
        }
        continue;
      }
      case State::kCSSBlockCmt:
        if (s_.substr(i, 2) == "*/") {
          c_.state = State::kCSS;
          // Keeps the tokens on both sides of a dropped comment apart: a, a comment and b become
          // "a b".
          Emit(' ');
          i += 2;
        } else {
          ++i;
        }
        continue;
      default:
        return s_.size();
    }
  }
  return i;
}

}  // namespace tmpl::scan
