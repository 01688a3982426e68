#include "lib/template/literal.h"

#include <fmt/format.h>

#include <limits>

namespace tmpl {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
      if (c != quote) break;
      out += c;
      return {};
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (i + n > s.size()) return base::Fail("bad escape in quoted string");
      std::uint32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int d = HexDigit(s[i + k]);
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
        if (i + 2 > s.size()) return base::Fail("bad escape in quoted string");
        std::uint32_t v = static_cast<std::uint32_t>(c - '0');
        for (int k = 0; k < 2; ++k) {
          char d = s[i++];
          if (d < '0' || d > '7') return base::Fail("bad escape in quoted string");
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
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
    const bool byte_escape =
        body.size() > 1 && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7'));
    if (auto r = Escape(body, i, bytes, '\''); !r) return std::unexpected(r.error());
    if (i != body.size()) return base::Fail("malformed character constant");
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
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  if (s.empty()) return base::Fail(fmt::format("bad number syntax: \"{}\"", token));
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  std::uint64_t v = 0;
  bool digit_seen = false;
  for (char c : s) {
    if (c == '_') continue;
    int d = HexDigit(c);
    if (d < 0 || d >= base) {
      if (c == '.' || c == 'e' || c == 'E') {
        return base::Fail(fmt::format("only integers are supported: \"{}\"", token));
      }
      return base::Fail(fmt::format("bad number syntax: \"{}\"", token));
    }
    if (v > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return base::Fail(fmt::format("number out of range: \"{}\"", token));
    }
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    digit_seen = true;
  }
  if (!digit_seen) return base::Fail(fmt::format("bad number syntax: \"{}\"", token));
  if (!negative && v == kLimit)
    return base::Fail(fmt::format("number out of range: \"{}\"", token));
  if (negative) {
    if (v == kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
  }
  return static_cast<std::int64_t>(v);
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  len = n;
  return cp;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
          continue;
      }
    }
    std::size_t len = 0;
    std::uint32_t cp = DecodeUtf8(s, i, len);
    if (cp == 0xFFFD && len == 1) {
      out += fmt::format("\\x{:02x}", c);
    } else if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x80 && cp < 0xA0)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace tmpl
