// The request-target of a request line, split into its parts.
//
//   "/a%20b?q=1"          raw_path "/a%20b", path "/a b", raw_query "q=1"
//   "http://h:80/p?"      scheme "http", authority "h:80", raw_path "/p",
//                         has_query with an empty raw_query
//   "*"                   raw_path and path "*" (OPTIONS)
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/request.h"

namespace http {

// Sets `req`'s target, raw_path, path, raw_query, has_query, scheme and
// authority from `target`. Fails for a target that is not in origin form
// ("/..."), absolute form ("scheme://authority/...") or "*", and for a path
// with a "%" not followed by two hexadecimal digits.
base::Result<> ParseTarget(std::string_view target, Request& req);

// Whether `host` is a valid Host field value: a host, then optionally ":"
// and a port of digits. The host is a name of unreserved characters,
// sub-delims and %XX escapes (an IPv4 address is one; the empty name of a
// target without authority too), or an IPv6 address or future-format
// literal in brackets. Userinfo, paths, spaces and lists are not hosts.
bool IsValidHost(std::string_view host);

// `escaped` with every "%XX" replaced by its byte; "+" stays "+". Fails on
// a "%" not followed by two hexadecimal digits.
base::Result<std::string> PathUnescape(std::string_view escaped);

}  // namespace http
