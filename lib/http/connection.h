// Connection: one accepted connection and its requests, one after another.
//
// It does three jobs, each with a name of its own: it receives bytes into a
// ReceiveBuffer (receive_buffer.h), holds what the socket has not taken of
// an answer in a HeldAnswer (held_answer.h), and runs the phase machine of
// its requests, with their bookkeeping (deadlines, keep-alive, bodies,
// refusals), here.
//
// Every step is the same wherever it runs. Advance does what the bytes at
// hand allow without waiting and says what the connection waits for next:
// a request arriving (kRead), room in the socket for what it holds
// (kWrite), or a handler (kHandler), which RunHandler runs on a thread of
// its own, the loop's or the cache's. Only the handler's own calls wait:
// its reads of the body wait for the bytes until the read deadline, and its
// writes hold what the socket cannot take (waiting for the client only past
// the room there is for that), so the handler returns once its answer is
// made. Advance then takes the connection on to its next wait, and the loop
// writes what is held as the client reads. The answers that the loop writes
// itself (refusals, the dispatcher's) are short, so they never come near a
// wait.
//
// A connection is used by one thread at a time: the loop, or the thread of
// its handler from Advance returning kHandler until it hands the connection
// back (that thread calls Advance too, after RunHandler, to reach the next
// wait).
#pragma once

#include <optional>
#include <string>

#include "lib/http/held_answer.h"
#include "lib/http/receive_buffer.h"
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
  // On the loop, when deadline() has passed: ends the connection (a
  // request not all arrived by then gets no answer).
  Wait Expire();
  // The socket has become readable (or hung up) since the last Advance.
  void Readable() { in_.Readable(); }
  // The socket is readable only once the loop says so: a new connection's
  // request has seldom arrived yet when it is accepted.
  void AwaitReadiness() { in_.AwaitReadiness(); }
  // After Advance returned kHandler, on the thread that runs handlers:
  // runs the request's handler and completes its answer. Never throws.
  // Advance then goes on.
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

  // Reads more bytes into in_ without waiting: how many, 0 at the end of
  // the stream, or the errno value (EAGAIN when nothing is there).
  std::expected<std::size_t, int> Receive();
  // The same, waiting for them until the read deadline (for a handler's
  // reads of the body), after what is held of the answer has gone out.
  std::expected<std::size_t, int> ReceiveWaiting();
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
  // What has been received and not yet parsed.
  ReceiveBuffer in_;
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
  bool read_missed_ = false;          // a body read met the read deadline: no answer goes out
  bool rejecting_ = false;            // refused by the server; its body is never read
  bool body_closed_ = false;          // no more reads: drained or abandoned
  bool continue_sent_ = false;
  std::optional<base::Error> body_error_;
};

}  // namespace http::detail
