// Literals of the action language, and the quoting that %q and the JS
// escapers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace tmpl {

// The value of a `raw` string token (its text, carriage returns dropped) or
// of a "quoted" one, whose escapes are \a \b \f \n \r \t \v \\ \", \xHH
// and three octal digits up to \377 (one byte each), and \uHHHH and
// \UHHHHHHHH (a code point as UTF-8; surrogates and values past U+10FFFF
// are refused).
base::Result<std::string> UnquoteString(std::string_view token);
// The code point of a 'c' token.
base::Result<std::int64_t> UnquoteChar(std::string_view token);
// A decimal, hexadecimal (0x), octal (0o) or binary (0b) integer with an
// optional sign and "_" separators.
base::Result<std::int64_t> ParseInteger(std::string_view token);

// Appends `s` as a double-quoted literal that UnquoteString reads back:
// `"` and `\` after a backslash; \a \b \f \n \r \t \v for those controls;
// \xHH for other controls, DEL and bytes that are not valid UTF-8; \uHHHH
// for U+2028, U+2029, U+FEFF and the C1 controls; other UTF-8 as it is.
void AppendQuoted(std::string& out, std::string_view s);

// Appends the code point `cp` as UTF-8.
void AppendUtf8(std::string& out, std::uint32_t cp);
// Decodes the UTF-8 sequence at s[i]; sets `len` to its length (1 for an
// invalid byte, which decodes as U+FFFD).
std::uint32_t DecodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

}  // namespace tmpl
