// Content-type sniffing: the type of a body from its first bytes.
//
// Follows the WHATWG MIME Sniffing Standard's rules for a resource of
// unknown type: HTML tags (case-insensitive, ending in a space or ">"), XML,
// PDF, PostScript, UTF-16 and UTF-8 byte order marks, images, audio and
// video, fonts, archives, WebAssembly; failing those, text/plain when no
// binary byte occurs, else application/octet-stream. Only the first 512
// bytes are looked at; leading white space is skipped for HTML and XML.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

inline constexpr std::size_t kSniffLen = 512;

// Never empty; the result is a static string.
std::string_view SniffContentType(std::string_view data);

}  // namespace http
