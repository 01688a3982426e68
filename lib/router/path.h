// Lexical path handling shared by the router and by code that names files:
// cleaning a path without touching the disk, and escaping a decoded URL path
// for a header.
#pragma once

#include <string>
#include <string_view>

namespace router {

// The shortest path equivalent to `path` by purely lexical processing:
// runs of "/" become one, "." elements go, each ".." removes the element
// before it (and is dropped at the root), and no trailing "/" is left.
// The empty path becomes ".". "./web/tpl/a.html" gives "web/tpl/a.html".
std::string Clean(std::string_view path);

// The form in which the router serves a request path: "/" for the empty
// path, a leading "/" added when missing, then Clean, then a trailing "/"
// again when the path had one and the result is not the root.
std::string CleanPath(std::string_view path);

// Whether CleanPath would return `path` unchanged, found without building
// anything: it starts with "/" and none of its segments is empty, "." or
// "..", except that the last one may be empty (a trailing "/").
bool IsCleanPath(std::string_view path);

// `path` percent-encoded for the path part of a URL: letters, digits and
// "-._~$&+,/:;=@" stay as they are, every other byte becomes "%XX"
// (upper-case hex), "?" included.
std::string EscapePath(std::string_view path);

}  // namespace router
