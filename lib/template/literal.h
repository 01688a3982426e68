// Literals of the action language, and the quoting that %q and the JS
// escapers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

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

// The quoting of %q and the JS escapers, and the UTF-8 helpers.
using base::AppendQuoted;
using base::AppendUtf8;
using base::DecodeUtf8;

}  // namespace tmpl
