// Backslash quoting: text as a double-quoted literal that stays on one line
// and is safe inside a JavaScript string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/utf8.h"

namespace base {

// Appends `s` in double quotes. Printable ASCII and well-formed UTF-8 stay as
// they are, except:
//   "  \           as \" and \\;
//   control bytes  as \a \b \f \n \r \t \v, or \xHH for the others and DEL;
//   bytes that are not UTF-8, each as \xHH;
//   U+0080..U+009F, U+2028, U+2029 and U+FEFF as \uHHHH: the C1 controls are
//   invisible, U+2028 and U+2029 end a line in JavaScript source, and U+FEFF
//   is an invisible byte order mark.
inline void AppendQuoted(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&](std::uint32_t v, int digits) {
    for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
  };
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex(c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    std::size_t len = 0;
    const std::uint32_t cp = DecodeUtf8(s, i, len);
    if (len == 1) {  // a byte that starts no sequence
      out += "\\x";
      hex(c, 2);
    } else if (cp < 0xA0 || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      out += "\\u";
      hex(cp, 4);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

inline std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
