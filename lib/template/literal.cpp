/*
 * Turns the text of literal tokens into values: strings, character constants and 64-bit integers.
 * UnquoteString and UnquoteChar strip the quotes and share Escape, which decodes one backslash
 * sequence and moves the caller's index past it. Malformed input comes back as a failed Result
 * with a message and no position; the parser adds the place.
 */
#include "lib/template/literal.h"

#include <fmt/format.h>

#include <limits>

#include "lib/base/ascii.h"

namespace tmpl {
namespace {

using base::HexValue;

// Reads one escape after a backslash at s[i]; appends its bytes.
base::Result<> Escape(std::string_view s, std::size_t& i, std::string& out, char quote) {
  if (i >= s.size()) return base::Fail("unterminated escape");
  const char c = s[i++];
  switch (c) {
    case 'a':
      out += '\a';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'v':
      out += '\v';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '"':
    case '\'':
      // Only the quote that encloses the literal may be escaped: \' inside a "quoted" string fails
      // as an unknown escape.
      if (c != quote) break;
      out += c;
      return {};
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      // The length is checked before the digits are read, so a short escape such as \x4 at the end
      // fails instead of reading past the text.
      if (i + n > s.size()) return base::Fail("bad escape in quoted string");
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int d = HexValue(s[i + k]);
        if (d < 0) return base::Fail("bad escape in quoted string");
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i += n;
      if (c == 'x') {
        out += static_cast<char>(v);
      } else {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
          return base::Fail("bad escape in quoted string");
        AppendUtf8(out, v);
      }
      return {};
    }
    default:
      if (c >= '0' && c <= '7') {
        // The first octal digit is already consumed, so two more must remain.
        if (i + 2 > s.size()) return base::Fail("bad escape in quoted string");
        std::uint32_t v = static_cast<std::uint32_t>(c - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[i++];
          if (d < '0' || d > '7') return base::Fail("bad escape in quoted string");
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        // Three octal digits reach 777, which is 511; \377 is 255 and fits in a byte, \400 is 256
        // and is refused.
        if (v > 255) return base::Fail("bad escape in quoted string");
        out += static_cast<char>(v);
        return {};
      }
      break;
  }
  return base::Fail(fmt::format("unknown escape \\{} in quoted string", c));
}

}  // namespace

base::Result<std::string> UnquoteString(std::string_view token) {
  // The size test keeps a lone back quote from serving as both the opening and the closing one.
  if (token.size() >= 2 && token.front() == '`' && token.back() == '`') {
    std::string raw;
    for (char c : token.substr(1, token.size() - 2)) {
      if (c != '\r') raw += c;  // a raw string keeps no carriage returns
    }
    return raw;
  }
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
    return base::Fail("malformed quoted string");
  }
  std::string out;
  std::string_view body = token.substr(1, token.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '\\') {
      ++i;
      if (auto r = Escape(body, i, out, '"'); !r) return std::unexpected(r.error());
    } else {
      out += body[i++];
    }
  }
  return out;
}

base::Result<std::int64_t> UnquoteChar(std::string_view token) {
  if (token.size() < 3) return base::Fail("empty character constant");
  std::string_view body = token.substr(1, token.size() - 2);
  std::string bytes;
  std::size_t i = 0;
  if (body[0] == '\\') {
    i = 1;
    // Noted before decoding, because a byte escape stands for the byte's value: '\xe9' is 233,
    // although E9 alone is not valid UTF-8.
    const bool byte_escape =
        body.size() > 1 && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7'));
    if (auto r = Escape(body, i, bytes, '\''); !r) return std::unexpected(r.error());
    // Characters left over after the escape, as in '\nx', mean more than one character.
    if (i != body.size()) return base::Fail("malformed character constant");
    // The cast goes through unsigned char because plain char may be signed and turn 0xE9 negative.
    if (byte_escape) return static_cast<unsigned char>(bytes[0]);
  } else {
    std::size_t len = 0;
    std::uint32_t cp = DecodeUtf8(body, 0, len);
    if (len != body.size()) return base::Fail("malformed character constant");
    return cp;
  }
  std::size_t len = 0;
  return DecodeUtf8(bytes, 0, len);
}

base::Result<std::int64_t> ParseInteger(std::string_view token) {
  std::string_view s = token;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 makes the letter lower case, so 0X1F works like 0x1F. A leading zero alone
    // changes nothing: 010 is ten.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return base::Fail(fmt::format("bad number syntax: \"{}\"", token));
  // The magnitude may reach 2^63 here because a negative number can; the positive case is refused
  // after the loop.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t v = 0;
  bool digit_seen = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = HexValue(c);
    if (d < 0 || d >= base) {
      // In base 16 an "e" is a digit and does not get here, so this message is for inputs like 1.5
      // or 1e3.
      if (c == '.' || c == 'e' || c == 'E') {
        return base::Fail(fmt::format("only integers are supported: \"{}\"", token));
      }
      return base::Fail(fmt::format("bad number syntax: \"{}\"", token));
    }
    // Tests v * base + d against the limit without computing it, which could overflow. With v at
    // 922337203685477580 in base 10, a last digit 8 gives exactly 2^63 and passes, while 9 is
    // refused.
    if (v > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return base::Fail(fmt::format("number out of range: \"{}\"", token));
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    digit_seen = true;
  }
  // Catches input made only of separators, such as "_" or "0x_".
  if (!digit_seen) return base::Fail(fmt::format("bad number syntax: \"{}\"", token));
  if (!negative && v == kLimit)
    return base::Fail(fmt::format("number out of range: \"{}\"", token));
  if (negative) {
    // Returned directly because 2^63 has no positive int64 form, so negating it would overflow.
    if (v == kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace tmpl
