// RequestParser: reads one request's header and body out of the bytes that
// a connection received, checking everything the server must refuse.
//
// One parser serves one connection; Reset starts each request. The header
// is offered as one piece (every call passes all bytes received since the
// request began); the body is then parsed piece by piece as it arrives, so
// it is never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/request.h"

namespace http::detail {

struct HeaderResult {
  enum State { kNeedMore, kDone, kRejected } state = kNeedMore;
  std::size_t length = 0;  // of the request line and header, for kDone
  int status = 0;          // the answer for kRejected: 400, 431, 501, 505...
  std::string reason;      // what was wrong, for the answer's text
  bool head = false;       // for kRejected: the request line begins with HEAD
};

struct BodyResult {
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // body bytes written to the output
};

class RequestParser {
 public:
  explicit RequestParser(std::size_t max_header_bytes);
  ~RequestParser();

  // Starts a new request, whose line and header go into `req`.
  void Reset(Request& req);

  // Parses the header from `received`, the bytes since the request began.
  // kNeedMore asks for the same bytes plus more. kRejected also covers
  // requests that parse but must not be served (a missing, repeated or
  // invalid Host, unsupported Transfer-Encoding, both Transfer-Encoding and
  // Content-Length, a bad target or "*" for a method other than OPTIONS,
  // an unsupported Expect).
  HeaderResult ParseHeader(std::string_view received);

  // After the header: true once the body has been read to its end (also
  // when there is none).
  bool BodyDone() const;
  // Body bytes still to come, when the request declared its length.
  std::optional<std::uint64_t> BodyRemaining() const;
  // Decodes body bytes from `in` into `out`; the bytes beyond `consumed`
  // must begin the next call's `in`. Fails on a malformed chunked body (see
  // ChunkedDecoder); a chunk line or trailer longer than `in` consumes
  // nothing.
  base::Result<BodyResult> ParseBody(std::string_view in, std::span<char> out);

  // Whether the client allows another request on the connection.
  bool KeepAlive() const;
  // The client sent "Expect: 100-continue" and waits before sending the body.
  bool ExpectsContinue() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http::detail
