// A small HTTP/1.1 client for the end-to-end tests: one request per
// connection ("Connection: close"), the answer read to its end and taken
// apart, a chunked body decoded.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/headers.h"

namespace e2e {

struct Response {
  int status = 0;
  std::string status_line;
  http::Headers headers;
  std::string body;  // decoded when chunked
  std::string raw;   // every byte received
};

// Sends `request` exactly as given to 127.0.0.1:`port` and reads until the
// server closes. For a HEAD request pass `head`, so that no body is expected.
base::Result<Response> Exchange(std::string_view request, bool head = false, int port = 8080);

// A request with Host and "Connection: close", plus `extra` header lines
// (each ending in "\r\n").
base::Result<Response> Fetch(std::string_view method, std::string_view target,
                             std::string_view extra = "");

}  // namespace e2e
