// Request: one HTTP request as the HTTP layer hands it to a handler.
//
// The layer has already parsed and checked the request line and header:
// `path` is the decoded path (percent-escapes resolved; a malformed escape
// never gets this far). The body, if any, is read through `read_body`; what
// a handler leaves unread the layer drains or the connection is closed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>

#include "lib/base/error.h"
#include "lib/http/headers.h"

namespace http {

// Variables that a router attached to a matched request: name to text.
using RouteVars = std::map<std::string, std::string, std::less<>>;

struct Request {
  std::string method;      // as sent, e.g. "GET"
  std::string target;      // the request-target exactly as sent
  std::string raw_path;    // path part of the target, still percent-encoded
  std::string path;        // raw_path decoded
  std::string raw_query;   // after the first "?", without it
  bool has_query = false;  // the target held a "?", even with nothing after it
  std::string scheme;      // only for absolute-form targets ("http://host/p")
  std::string authority;   // only for absolute-form targets
  int version = 11;        // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  RouteVars route_vars;

  // Reads up to `buf.size()` bytes of the body; 0 at its end. Empty for a
  // request built without a connection (tests).
  std::function<base::Result<std::size_t>(std::span<char> buf)> read_body;
};

}  // namespace http
