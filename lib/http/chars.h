// Character classes of the HTTP grammar, shared by the parsers and the
// answers' framing.
#pragma once

#include <string_view>

#include "lib/base/ascii.h"

namespace http::detail {

// A character of a token: a method, a field name, a transfer coding.
constexpr bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

using base::HexValue;

}  // namespace http::detail
