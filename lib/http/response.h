// ServerResponse: the Answer that a connection hands to handlers.
//
// The status is fixed by the first SetStatus or Write, together with a
// copy of the header fields as they are then. The first kHoldBytes of the
// body are held back: a body that ends within them goes out with a
// Content-Length; a longer one goes out chunked to an HTTP/1.1 client and
// delimited by the end of the connection to an HTTP/1.0 one, unless the
// handler declared its Content-Length. When the handler set no Content-Type
// it is sniffed from the body's first bytes (never for an empty body).
// Every answer carries a Date. For HEAD the body is measured and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/answer.h"

namespace http::detail {

inline constexpr std::size_t kHoldBytes = 2048;

// Where a response goes.
class ResponseSink {
 public:
  // Sends `bytes` to the client, within the write deadline.
  virtual base::Result<> Send(std::string_view bytes) = 0;
  // Called once, just before the status line goes out. Returns false when
  // the connection cannot carry another request after this answer (the
  // request's body could not be read to its end).
  virtual bool BeforeHeader() = 0;

 protected:
  ~ResponseSink() = default;
};

struct ResponseContext {
  int version = 11;         // of the request: 10 or 11
  bool head = false;        // the request is a HEAD
  bool keep_alive = false;  // the client allows another request after this one
};

class ServerResponse final : public Answer {
 public:
  ServerResponse(ResponseSink& sink, ResponseContext context);

  Headers& Header() override { return header_; }
  // Throws std::invalid_argument for a code outside 100..999.
  void SetStatus(int status) override;
  bool StatusFixed() const override { return status_ != 0; }
  base::Result<> Write(std::string_view data) override;
  // Also how the server completes the answer once the handler has
  // returned. After a failure the connection must be closed.
  base::Result<> End() override;

  // Whether the connection may carry another request after End.
  bool KeepAlive() const { return keep_alive_; }
  int status() const { return status_; }

 private:
  enum class Framing { kLength, kChunked, kUntilClose, kNone };

  // Puts the status line and header into out_. `complete`: the whole body
  // is held; else `more` is the write that overflowed the hold.
  void SendHeader(bool complete, std::string_view more);
  base::Result<> Frame(std::string_view body);
  base::Result<> Flush();
  base::Result<> Failed() const { return std::unexpected(*failure_); }

  ResponseSink& sink_;
  const ResponseContext context_;
  Headers header_;
  Headers fixed_;  // header_ as it was when the status was fixed
  int status_ = 0;
  bool header_sent_ = false;
  bool ended_ = false;
  bool keep_alive_;
  Framing framing_ = Framing::kLength;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t written_ = 0;  // body bytes the handler wrote
  std::string held_;           // body bytes not yet framed
  std::string out_;            // framed bytes not yet sent
  std::optional<base::Error> failure_;
};

// "Mon, 21 Dec 2026 08:41:27 GMT" for the current second.
std::string HttpDateNow();

}  // namespace http::detail
