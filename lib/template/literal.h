// Literals of the action language, and the quoting that %q and the JS
// escapers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tmpl {

// The value of a "quoted" (with Go-style escapes) or `raw` string token.
base::Result<std::string> UnquoteString(std::string_view token);
// The code point of a 'c' token.
base::Result<std::int64_t> UnquoteChar(std::string_view token);
// A decimal, hexadecimal (0x), octal (0o) or binary (0b) integer with an
// optional sign and "_" separators.
base::Result<std::int64_t> ParseInteger(std::string_view token);

// Appends `s` as a double-quoted literal with Go-style escapes: printable
// ASCII and valid UTF-8 as they are, the rest as \n, \t, \xHH, \u2028 ...
void AppendQuoted(std::string& out, std::string_view s);

// Appends the code point `cp` as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);
// Decodes the UTF-8 sequence at s[i]; sets `len` to its length (1 for an
// invalid byte, which decodes as U+FFFD).
std::uint32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

}  // namespace tmpl
