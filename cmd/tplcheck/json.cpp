#include "cmd/tplcheck/json.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/base/ascii.h"
#include "lib/base/utf8.h"

namespace tplcheck {

base::Error ErrorAt(std::string_view file, int line, int column, std::string_view what) {
  return base::Error::At(base::ErrorCode::kFailed, "", {std::string(file), line, column}, what);
}

base::Error JsonFields::At(const Json& v, std::string_view what) const {
  return ErrorAt(file_, v.line, v.column, what);
}

base::Error JsonFields::AtKey(const Json& v, std::string_view what) const {
  return ErrorAt(file_, v.key_line, v.key_column, what);
}

base::Result<> JsonFields::Want(const Json& v, Json::Kind kind, std::string_view what) const {
  if (v.kind == kind) return {};
  return std::unexpected(
      At(v, fmt::format("{} must be {}, not {}", what, KindName(kind), KindName(v.kind))));
}

base::Result<std::int64_t> JsonFields::Integer(const Json& v, std::string_view what) const {
  if (auto ok = Want(v, Json::Kind::kNumber, what); !ok) return std::unexpected(ok.error());
  std::int64_t n = 0;
  const char* end = v.text.data() + v.text.size();
  auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
  if (ec != std::errc() || ptr != end) {
    return std::unexpected(
        At(v, fmt::format("{} must be a whole number that fits 64 bits, not {}", what, v.text)));
  }
  return n;
}

base::Result<std::string> JsonFields::Text(const Json& v, std::string_view what) const {
  if (auto ok = Want(v, Json::Kind::kString, what); !ok) return std::unexpected(ok.error());
  return v.text;
}

std::string_view KindName(Json::Kind kind) {
  switch (kind) {
    case Json::Kind::kNull:
      return "null";
    case Json::Kind::kBool:
      return "a boolean";
    case Json::Kind::kNumber:
      return "a number";
    case Json::Kind::kString:
      return "a string";
    case Json::Kind::kArray:
      return "an array";
    case Json::Kind::kObject:
      return "an object";
  }
  // Reached just for a number outside the enumeration; the switch covers the named kinds.
  return "a value";
}

namespace {

// Arrays and objects nested deeper than this are refused rather than
// risking the stack.
constexpr int kMaxDepth = 200;

class Reader {
 public:
  Reader(std::string_view file, std::string_view text) : file_(file), text_(text) {}

  base::Result<Json> Document() {
    SkipSpace();
    Json root;
    if (!Value(root, 0)) return std::unexpected(*error_);
    SkipSpace();
    // Just one value is allowed: "{} x" fails at the "x".
    if (pos_ < text_.size()) {
      Fail("unexpected " + Quoted() + " after the end of the data");
      return std::unexpected(*error_);
    }
    return root;
  }

 private:
  // Fails at a value read earlier.
  bool FailAt(const Json& at, std::string what) {
    if (!error_) error_ = ErrorAt(file_, at.line, at.column, what);
    return false;
  }

  bool Fail(std::string what) {
    if (!error_) {
      // Columns count characters: the lead bytes of UTF-8 sequences.
      int column = 1;
      for (std::size_t i = line_start_; i < pos_ && i < text_.size(); ++i)
        column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
      error_ = ErrorAt(file_, line_, column, what);
    }
    return false;
  }

  // The character at the current position, for messages.
  std::string Quoted() const {
    if (pos_ >= text_.size()) return "end of file";
    const auto c = static_cast<unsigned char>(text_[pos_]);
    // Control characters and bytes outside ASCII are shown in hex, a tab as 0x09, so that a
    // message never carries half of a UTF-8 sequence.
    if (c < 0x20 || c >= 0x7f) return fmt::format("character {:#04x}", c);
    return fmt::format("\"{}\"", text_[pos_]);
  }

  // The one place where lines are counted. That is enough because String refuses a raw line feed,
  // so none is passed elsewhere.
  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Has to run before the value is read, since it records the current position. It counts columns
  // as Fail does.
  void Mark(Json& v) const {
    v.line = line_;
    v.column = 1;
    for (std::size_t i = line_start_; i < pos_; ++i)
      v.column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
  }

  bool Literal(std::string_view word) {
    // What follows the word is left to the caller: "truex" passes here and then fails at the "x".
    // A cut-off "tru" compares unequal and fails.
    if (text_.substr(pos_, word.size()) != word) return Fail("unexpected " + Quoted());
    pos_ += word.size();
    return true;
  }

  bool Value(Json& v, int depth) {
    Mark(v);
    if (pos_ >= text_.size()) return Fail("expected a value, found end of file");
    switch (text_[pos_]) {
      case '{':
        return Object(v, depth);
      case '[':
        return Array(v, depth);
      case '"':
        v.kind = Json::Kind::kString;
        return String(v.text);
      case 't':
        v.kind = Json::Kind::kBool;
        v.boolean = true;
        return Literal("true");
      case 'f':
        v.kind = Json::Kind::kBool;
        // `boolean` is already false by default.
        return Literal("false");
      case 'n':
        v.kind = Json::Kind::kNull;
        return Literal("null");
      default:
        if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Number(v);
        return Fail("expected a value, found " + Quoted());
    }
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start || Fail("expected a digit, found " + Quoted());
  }

  // Checks the form and keeps the digits as written, without converting them, so neither range nor
  // precision is judged here.
  bool Number(Json& v) {
    v.kind = Json::Kind::kNumber;
    const std::size_t start = pos_;
    if (text_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part. In "012" the number read is "0", and the caller then
    // fails at the "1".
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      // A point or an exponent needs at least one digit after it, so "1." and "2e+" are refused.
      if (!Digits()) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
    }
    v.text = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  // Four hex digits after "\u".
  bool Hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= text_.size()) return Fail("unterminated string");
      const int digit = base::HexValue(text_[pos_]);
      if (digit < 0) return Fail("expected four hex digits after \\u, found " + Quoted());
      cp = (cp << 4) | static_cast<std::uint32_t>(digit);
    }
    return true;
  }

  bool Escape(std::string& out) {
    const char c = pos_ < text_.size() ? text_[pos_] : '\0';
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        ++pos_;
        std::uint32_t cp = 0;
        if (!Hex4(cp)) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate must be followed by "\u" and a low one.
          std::uint32_t low = 0;
          if (text_.substr(pos_, 2) != "\\u") return Fail("unpaired surrogate in \\u escape");
          pos_ += 2;
          if (!Hex4(low)) return false;
          if (low < 0xDC00 || low >= 0xE000) return Fail("unpaired surrogate in \\u escape");
          // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          return Fail("unpaired surrogate in \\u escape");
        }
        base::AppendUtf8(out, cp);
        return true;
      }
      default:
        return Fail("unknown escape \\" + std::string(1, c) + " in string");
    }
    ++pos_;
    return true;
  }

  bool String(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= text_.size()) return Fail("unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Without the cast, bytes of UTF-8 sequences would be negative where char is signed and be
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return Fail(c == '\n' ? "unterminated string (a line feed in a string is written \\n)"
                              : "control character in string: write it as an escape");
      }
      if (c == '\\') {
        ++pos_;
        if (!Escape(out)) return false;
        continue;
      }
      // Other bytes are copied as they stand, with no check that they form valid UTF-8.
      out += c;
      ++pos_;
    }
  }

  bool Array(Json& v, int depth) {
    v.kind = Json::Kind::kArray;
    // The root has depth 0, so 200 nested levels are read and the 201st is refused.
    if (depth >= kMaxDepth) return Fail("arrays and objects nested too deeply");
    ++pos_;
    SkipSpace();
    // The empty array is settled before the loop. Inside it a value must follow, so "[1,]" fails
    // with a "]" found where a value was expected.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // The item is parsed in place. The reference stays valid, because deeper calls add to the
      // item's own vectors and not to this one.
      if (!Value(v.items.emplace_back(), depth + 1)) return false;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected \",\" or \"]\" in array, found " + Quoted());
    }
  }

  bool Object(Json& v, int depth) {
    v.kind = Json::Kind::kObject;
    if (depth >= kMaxDepth) return Fail("arrays and objects nested too deeply");
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // This also refuses a comma before the closing brace, as in {"a":1,}.
      if (pos_ >= text_.size() || text_[pos_] != '"')
        return Fail("expected a quoted key in object, found " + Quoted());
      Json key;
      // Taken before String moves on, so the position is that of the key's opening quote.
      Mark(key);
      std::string name;
      if (!String(name)) return false;
      for (const auto& member : v.members) {
        if (member.first == name)
          return FailAt(key, fmt::format("key \"{}\" appears twice in this object", name));
      }
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':')
        return Fail("expected \":\" after key, found " + Quoted());
      ++pos_;
      SkipSpace();
      auto& member = v.members.emplace_back(std::move(name), Json{});
      if (!Value(member.second, depth + 1)) return false;
      member.second.key_line = key.line;
      member.second.key_column = key.column;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected \",\" or \"}\" in object, found " + Quoted());
    }
  }

  std::string_view file_;
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // Byte offset of the current line's first character. It must change together with `line_`, as
  // columns are counted from here when a position is wanted.
  std::size_t line_start_ = 0;
  std::optional<base::Error> error_;
};

}  // namespace

base::Result<Json> ParseJson(std::string_view file, std::string_view text) {
  // Removed before the Reader starts, so it does not count as a character in the first line's
  // columns.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark
  return Reader(file, text).Document();
}

base::Result<Json> ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return std::unexpected(base::Error::At(
        base::ErrorCode::kIO, "", {path}, fmt::format("cannot be read: {}", std::strerror(errno))));
  }
  return ParseJson(path, text.str());
}

}  // namespace tplcheck
