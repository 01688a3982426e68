// UTF-8: decoding, validation and encoding of code points.
//
// Well-formed means the encoding of one code point in its shortest form:
// overlong forms, surrogates (U+D800..U+DFFF) and values past U+10FFFF are
// not UTF-8. Every function here takes any bytes and never reads outside `s`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::uint32_t kReplacementChar = 0xFFFD;

// The length (1 to 4) of the well-formed sequence that starts at s[i], or 0
// when the byte there does not start one. Requires i < s.size().
constexpr std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || s.size() - i < len) return 0;
  // The second byte's range excludes the overlong forms, the surrogates and
  // the values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

// Decodes the sequence that starts at s[i] and sets `len` to its length; a
// byte that starts no well-formed sequence decodes as U+FFFD with `len` 1.
// Requires i < s.size().
constexpr std::uint32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  len = Utf8SequenceLength(s, i);
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(s[i + k]) & 0xFF; };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    default:
      len = 1;
      return kReplacementChar;
  }
}

// Whether all of `s` is well-formed UTF-8.
constexpr bool IsValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends the UTF-8 encoding of `cp`, which must be at most U+10FFFF.
inline void AppendUtf8(std::string& out, std::uint32_t cp) {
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

}  // namespace base
