// Connection: serves the requests of one accepted connection, one after
// another, on the calling thread.
#pragma once

#include <string>

#include "lib/http/request_parser.h"
#include "lib/http/response.h"
#include "lib/http/server.h"
#include "lib/http/socket.h"

namespace http::detail {

class Connection final : private ResponseSink {
 public:
  // `fd` is a connected, non-blocking socket that stays open (and owned by
  // the caller) while Serve runs; `options` must outlive the connection.
  Connection(int fd, const ServerOptions& options);

  // Reads and answers requests until the client or a deadline ends the
  // connection, an answer requires closing it, or a handler throws. Never
  // throws itself. Leaves closing the socket to the caller.
  void Serve();

 private:
  enum class Next { kServe, kClose, kLingeringClose };

  // Waits for a request to begin; false when the connection should end.
  bool AwaitRequest();
  Next ServeRequest();
  // Answers a request the server refuses, with a plain-text error (its
  // header only, when the request is a HEAD).
  void Reject(int status, std::string_view reason, bool head);
  // Shuts down writing, then discards what the client still sends for a
  // short while, so that the client reads the answer before the close.
  void LingeringClose();

  // Reads more bytes into in_ before `deadline`; 0 at the end of the
  // stream, or the errno value. `wait_first` as for ReadSome.
  std::expected<std::size_t, int> Receive(Clock::time_point deadline, bool wait_first = false);
  std::string_view Buffered() const { return {in_.data() + begin_, end_ - begin_}; }

  // The request body, for Request::read_body.
  base::Result<std::size_t> ReadBody(std::span<char> out);
  // Reads the rest of an unread body, within bounds; false when the
  // connection must close instead.
  bool DrainBody();

  base::Result<> Send(std::string_view bytes) override;
  bool BeforeHeader() override;

  base::Error IoError(std::string_view op, int err) const;
  const std::string& peer() const;

  const int fd_;
  const ServerOptions& options_;
  RequestParser parser_;
  std::string in_;  // received bytes: [begin_, end_) not yet parsed
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool first_request_ = true;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  mutable std::string peer_;

  // The current request.
  bool rejecting_ = false;    // refused by the server; its body is never read
  bool body_closed_ = false;  // no more reads: drained or abandoned
  bool continue_sent_ = false;
  std::optional<base::Error> body_error_;
};

}  // namespace http::detail
