// Connection: one accepted connection and its requests, one after another.
//
// Most of a connection's life runs on an event loop (event_loop.h), in
// Advance: waiting for a request, reading its head as it arrives, routing it
// through the dispatcher, refusing it, writing answers that the loop itself
// produced, and the lingering close. None of that blocks: Advance does what
// the bytes at hand allow and says what it waits for next. A request that
// needs a handler is run by RunHandler on a thread of its own, which reads
// the body with blocking calls under the deadlines and writes the answer as
// far as the socket takes it, holding the rest (held_answer.h) so that the
// handler never waits for its client; then the connection goes back to the
// loop, which writes what is held as the client reads.
//
// A connection is used by one thread at a time: the loop, or the worker
// from Advance returning kHandler until it hands the connection back (the
// worker calls Advance too, after RunHandler, to reach the next wait).
#pragma once

#include <optional>
#include <string>

#include "lib/http/held_answer.h"
#include "lib/http/request_parser.h"
#include "lib/http/response.h"
#include "lib/http/server_options.h"
#include "lib/http/socket.h"

namespace http::detail {

class Connection final : private ResponseSink {
 public:
  // What the connection waits for after Advance, and which deadline ends
  // that wait.
  enum class Wait {
    kRead,     // more bytes from the client
    kWrite,    // room in the socket for the rest of an answer
    kHandler,  // RunHandler, on a thread of its own
    kClosed,   // nothing: the connection has ended
  };
  enum class Timer { kNone, kRead, kIdle, kWrite, kLinger };

  // `fd` is a connected, non-blocking socket that stays open (and owned by
  // the caller) while the connection lives; `options` and `budget` must
  // outlive it. The first request's read time runs from `start`.
  Connection(int fd, const ServerOptions& options, AnswerBudget& budget, Clock::time_point start);

  // On the loop: does what can be done without blocking. Never throws.
  Wait Advance();
  // On the loop, when deadline() has passed: ends the connection, or for a
  // body that did not arrive in time lets the request go on without it.
  Wait Expire();
  // The socket has become readable (or hung up) since the last Advance.
  void Readable() { readable_ = true; }
  // The socket is readable only once the loop says so: a new connection's
  // request has seldom arrived yet when it is accepted.
  void AwaitReadiness() { readable_ = false; }
  // On a worker, after Advance returned kHandler: runs the request's
  // handler and completes its answer. Never throws. Advance then goes on.
  void RunHandler();
  // Serves the connection to its end on the calling thread, running the
  // loop's steps and the handlers in turn (for tests and fuzzing).
  void Serve();

  // The deadline that ends the current wait, and its kind.
  Timer timer() const { return timer_; }
  Clock::time_point deadline() const { return deadline_; }
  int fd() const { return fd_; }
  const std::string& peer() const;

 private:
  enum class Phase { kAwait, kHead, kBody, kHandler, kFlush, kLinger, kClosed };
  enum class Next { kServe, kClose, kLingeringClose };

  Wait Step();
  void BeginRequest();
  // Routes a request whose header has been read; true when it needs a
  // handler thread.
  bool Dispatch();
  // Answers what the server answers itself, or else asks the dispatcher:
  // the handler to run, or null when the request has been answered.
  const Handler* Route();
  // Whether the body is already received in full, or will never be read
  // before the answer, so that an answer on the loop never waits for it.
  bool BodyAtHand() const;
  // Ends an answer once its handler or dispatcher has returned.
  Next Complete();
  // Answers a request the server refuses, with a plain-text error (its
  // header only, when the request is a HEAD).
  void Reject(int status, std::string_view reason, bool head);
  void AfterAnswer(Next next);
  void Await(Clock::time_point deadline, Timer timer);
  void Close();

  // Reads more bytes into in_; 0 at the end of the stream, or the errno
  // value. On the loop it never waits (EAGAIN when nothing is there); on a
  // worker it waits until `deadline`.
  std::expected<std::size_t, int> Receive(Clock::time_point deadline, bool wait_first = false);
  std::string_view Buffered() const { return {buf_ + begin_, end_ - begin_}; }
  // Moves the buffered bytes into a buffer of the connection's own of at
  // least `capacity` bytes.
  void Own(std::size_t capacity);
  // Forgets the buffer, which holds nothing.
  void Drop();
  // Ends a step on the loop: bytes still in the thread's scratch buffer
  // move into the connection's own.
  void Settle();
  // Sends from the front of `bytes` what the socket takes now, and drops it
  // from `bytes`; 0 (`bytes` sent, or the socket full) or the errno value.
  int SendNow(std::string_view& bytes);
  // On a worker: sends what is held and then `bytes`, waiting for the
  // socket until the write deadline; 0 or the errno value.
  int SendWaiting(std::string_view bytes);
  void Log(std::string_view what);

  // The request body, for Request::read_body.
  base::Result<std::size_t> ReadBody(std::span<char> out);
  // Reads the rest of an unread body, within bounds; false when the
  // connection must close instead.
  bool DrainBody();

  base::Result<> Send(std::string_view bytes) override;
  bool BeforeHeader() override;

  base::Error IoError(std::string_view op, int err) const;

  const int fd_;
  const ServerOptions& options_;
  RequestParser parser_;
  // Received bytes: buf_[begin_, end_) are not yet parsed. buf_ is in_, or
  // during a step on the loop the thread's scratch buffer (borrowed_).
  std::string in_;
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool borrowed_ = false;
  bool readable_ = true;  // bytes may be waiting in the socket
  // What is held of an answer, for the loop to write: the answers the loop
  // produces, and what the socket had no room for of a handler's.
  HeldAnswer held_;
  // On a worker, while something is held: the held size at which the
  // socket is tried again (it was full when less was held).
  std::uint64_t retry_at_ = 0;
  // How long the handler may still wait for a client that reads, before it
  // holds the rest of its answer.
  Clock::duration patience_{};
  Phase phase_ = Phase::kAwait;
  Next after_flush_ = Next::kServe;
  bool blocking_ = false;  // on a worker: reads and writes wait
  bool first_request_ = true;
  const Clock::time_point start_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  Clock::time_point deadline_;
  Timer timer_ = Timer::kNone;
  mutable std::string peer_;

  // The current request.
  Request req_;
  std::optional<ServerResponse> response_;
  const Handler* handler_ = nullptr;  // null: the dispatcher runs on the worker
  bool body_late_ = false;            // the read deadline passed while awaiting the body
  bool rejecting_ = false;            // refused by the server; its body is never read
  bool body_closed_ = false;          // no more reads: drained or abandoned
  bool continue_sent_ = false;
  std::optional<base::Error> body_error_;
};

}  // namespace http::detail
