#include "lib/http/connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

#include "lib/http/answers.h"
#include "lib/log/log.h"

namespace http::detail {
namespace {

using namespace std::chrono_literals;

// An unread body is discarded up to this size; beyond it the connection closes.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// Longest chunk header or trailer section of a chunked body.
constexpr std::size_t kMaxBodyLookahead = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
constexpr auto kLingerTime = 500ms;
// While a handler's answer is held, the socket is tried again each time
// this much more has been held: the client may have read meanwhile, or
// gone, which fails the handler's writes.
constexpr std::uint64_t kRetryBytes = 64 * 1024;
// Past this much held, a handler waits for a client that reads, for up to
// kPatience in all over its answer, before it holds the rest: a client that
// reads about as fast as its answer is made then needs little held (and the
// server's room for held answers stays for those that do not), while one
// that reads slowly keeps the handler's thread no longer than that.
constexpr std::uint64_t kHeldBeforeWaiting = 256 * 1024;
constexpr auto kPatience = 50ms;

// True when no byte waits to be read on `fd`, or the client has closed it.
bool NothingMoreArrived(int fd) {
  char next;
  const ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

Connection::Connection(int fd, const ServerOptions& options, AnswerBudget& budget,
                       Clock::time_point start)
    : fd_(fd), options_(options), parser_(options.max_header_bytes), held_(budget), start_(start) {
  // The first request's time runs from the accept, waiting for it included.
  Await(start_ + options_.read_timeout, Timer::kRead);
}

Connection::Wait Connection::Advance() {
  try {
    const Wait wait = Step();
    if (wait != Wait::kClosed) in_.Settle();
    return wait;
  } catch (const std::exception& e) {
    Log(e.what());
  } catch (...) {
    Log("unknown exception");
  }
  Close();
  return Wait::kClosed;
}

Connection::Wait Connection::Step() {
  for (;;) {
    switch (phase_) {
      case Phase::kAwait: {
        if (in_.bytes().empty()) {
          const auto n = Receive();
          if (!n && WouldBlock(n.error())) {
            // Idle: the connection keeps no buffer and no request.
            in_.Idle();
            req_ = Request();
            return Wait::kRead;
          }
          if (!n || *n == 0) break;
        }
        BeginRequest();
        continue;
      }
      case Phase::kHead: {
        const HeaderResult header = parser_.ParseHeader(in_.bytes());
        if (header.state == HeaderResult::kRejected) {
          Reject(header.status, header.reason, header.head);
          AfterAnswer(Next::kLingeringClose);
          continue;
        }
        if (header.state == HeaderResult::kDone) {
          in_.Consume(header.length);
          write_deadline_ = Clock::now() + options_.write_timeout;
          phase_ = Phase::kBody;
          continue;
        }
        // A failure or a client that went away mid-request: there is no
        // one to answer. A missed deadline is the loop's to notice.
        const auto n = Receive();
        if (!n && WouldBlock(n.error())) return Wait::kRead;
        if (!n || *n == 0) break;
        continue;
      }
      case Phase::kBody: {
        // A body of a declared, drainable length is awaited here, so that
        // no thread waits for a slow client's body; the handler then reads
        // it from the buffer. One that is not all there by the read
        // deadline ends the connection without an answer (Expire). At the
        // end of the stream or on a failure, the request goes on as it is,
        // and its body reads fail as they would have.
        if (!BodyAtHand() && parser_.BodyRemaining()) {
          const auto n = Receive();
          if (!n && WouldBlock(n.error())) return Wait::kRead;
          if (n && *n > 0) continue;
        }
        if (Dispatch()) return Wait::kHandler;
        continue;
      }
      case Phase::kHandler:
        return Wait::kHandler;
      case Phase::kFlush: {
        if (held_.SendTo(fd_) != 0) break;
        if (!held_.empty()) return Wait::kWrite;
        held_.Clear();
        if (after_flush_ == Next::kClose) break;
        if (after_flush_ == Next::kLingeringClose) {
          // Shuts down writing, then discards what the client still sends
          // for a short while, so that the client reads the answer before
          // the close.
          ::shutdown(fd_, SHUT_WR);
          phase_ = Phase::kLinger;
          Await(Clock::now() + kLingerTime, Timer::kLinger);
          continue;
        }
        // After an answer the next request has the idle time-out to begin.
        phase_ = Phase::kAwait;
        Await(Clock::now() + options_.idle_timeout, Timer::kIdle);
        continue;
      }
      case Phase::kLinger: {
        char discard[4096];
        ssize_t n;
        while ((n = ::recv(fd_, discard, sizeof discard, 0)) > 0 || (n < 0 && errno == EINTR)) {
        }
        if (n < 0 && WouldBlock(errno)) return Wait::kRead;
        break;
      }
      case Phase::kClosed:
        return Wait::kClosed;
    }
    Close();
    return Wait::kClosed;
  }
}

void Connection::BeginRequest() {
  const bool first = std::exchange(first_request_, false);
  read_deadline_ = (first ? start_ : Clock::now()) + options_.read_timeout;
  req_ = Request();
  parser_.Reset(req_);
  handler_ = nullptr;
  read_missed_ = false;
  rejecting_ = false;
  body_closed_ = false;
  continue_sent_ = false;
  body_error_.reset();
  patience_ = kPatience;
  phase_ = Phase::kHead;
  Await(read_deadline_, Timer::kRead);
}

bool Connection::Dispatch() {
  response_.emplace(static_cast<ResponseSink&>(*this),
                    ResponseContext{req_.version, req_.method == "HEAD", parser_.KeepAlive()});
  req_.read_body = [this](std::span<char> out) { return ReadBody(out); };
  // A body still on its way would make the answer wait for it: the routing
  // then runs on the handler's thread too.
  handler_ = nullptr;
  if (BodyAtHand()) {
    handler_ = Route();
    if (handler_ == nullptr) {
      AfterAnswer(Complete());
      return false;
    }
  }
  phase_ = Phase::kHandler;
  Await({}, Timer::kNone);
  return true;
}

const Handler* Connection::Route() {
  if (AnswerServerWide(req_, *response_)) return nullptr;
  return options_.dispatch ? options_.dispatch(*response_, req_) : &options_.handler;
}

bool Connection::BodyAtHand() const {
  if (parser_.BodyDone() || parser_.ExpectsContinue()) return true;
  const auto remaining = parser_.BodyRemaining();
  return remaining && (*remaining > kMaxDrainBytes || *remaining <= in_.bytes().size());
}

Connection::Wait Connection::Expire() {
  // A request (head or body) that did not arrive in time, an idle
  // connection, an answer not written in time, a lingering close: all end
  // without more ado.
  Close();
  return Wait::kClosed;
}

void Connection::RunHandler() {
  Next next = Next::kClose;
  try {
    if (handler_ == nullptr) handler_ = Route();
    if (handler_ != nullptr) (*handler_)(*response_, req_);
    // The loop has not looked at the socket while the handler ran: bytes
    // may have come since the last read.
    in_.Readable();
    next = Complete();
  } catch (const std::exception& e) {
    Log(e.what());
  } catch (...) {
    Log("unknown exception");
  }
  in_.Readable();  // nor what the body's reads left
  AfterAnswer(next);
}

Connection::Next Connection::Complete() {
  const bool ended = response_->End().has_value();
  if (read_missed_) {
    // Nothing more goes out of an answer to a request that did not arrive
    // in time.
    held_.Clear();
    return Next::kClose;
  }
  if (!ended) return Next::kClose;
  if (!response_->KeepAlive()) {
    // A client that said this request was its last, and has sent nothing
    // after it, has nothing on its way that could reset the connection
    // under the answer: it can be closed at once.
    // A last read that took all there was, with no readiness since,
    // already says that nothing more arrived.
    const bool client_done = !parser_.KeepAlive() && parser_.BodyDone() && in_.bytes().empty();
    return client_done && (!in_.readable() || NothingMoreArrived(fd_)) ? Next::kClose
                                                                       : Next::kLingeringClose;
  }
  in_.Shrink();
  return Next::kServe;
}

void Connection::Reject(int status, std::string_view reason, bool head) {
  rejecting_ = true;
  write_deadline_ = Clock::now() + options_.write_timeout;
  ServerResponse response(*this, {.version = 11, .head = head, .keep_alive = false});
  std::string text = fmt::format("{} {}", status, StatusText(status));
  if (!reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", reason);
  WriteError(response, status, text);
  (void)response.End();
}

void Connection::AfterAnswer(Next next) {
  response_.reset();
  after_flush_ = next;
  phase_ = Phase::kFlush;
  Await(write_deadline_, Timer::kWrite);
}

void Connection::Await(Clock::time_point deadline, Timer timer) {
  deadline_ = deadline;
  timer_ = timer;
}

void Connection::Close() {
  phase_ = Phase::kClosed;
  Await({}, Timer::kNone);
}

void Connection::Serve() {
  for (Wait wait = Advance(); wait != Wait::kClosed;) {
    if (wait == Wait::kHandler) {
      RunHandler();
      wait = Advance();
    } else if (WaitFor(fd_, wait == Wait::kRead ? POLLIN : POLLOUT, deadline_) != 0) {
      wait = Expire();
    } else {
      Readable();
      wait = Advance();
    }
  }
}

std::expected<std::size_t, int> Connection::Receive() {
  return in_.Receive(fd_, std::max(options_.max_header_bytes, kMaxBodyLookahead));
}

std::expected<std::size_t, int> Connection::ReceiveWaiting() {
  for (;;) {
    // Nothing is read once the deadline has passed.
    if (Clock::now() >= read_deadline_) return std::unexpected(ETIMEDOUT);
    const auto n = Receive();
    if (n || !WouldBlock(n.error())) return n;
    // The client may wait for what is held of the answer (a 100 Continue)
    // before it sends more.
    if (const int err = SendWaiting({}); err != 0) return std::unexpected(err);
    if (const int err = WaitFor(fd_, POLLIN, read_deadline_); err != 0) {
      return std::unexpected(err);
    }
    in_.Readable();
  }
}

int Connection::SendNow(std::string_view& bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return WouldBlock(errno) ? 0 : errno;
    }
  }
  return 0;
}

int Connection::SendWaiting(std::string_view bytes) {
  for (;;) {
    if (const int err = held_.SendTo(fd_); err != 0) return err;
    if (held_.empty()) {
      if (const int err = SendNow(bytes); err != 0) return err;
      if (bytes.empty()) return 0;
    }
    if (const int waited = WaitFor(fd_, POLLOUT, write_deadline_); waited != 0) return waited;
  }
}

void Connection::Log(std::string_view what) {
  logging::Line(fmt::format("http: exception serving {}: {}", peer(), what));
}

base::Result<std::size_t> Connection::ReadBody(std::span<char> out) {
  if (body_error_) return std::unexpected(*body_error_);
  if (parser_.BodyDone() || out.empty()) return 0;
  if (body_closed_) {
    return base::Fail("http: the request body cannot be read once the answer has begun");
  }
  auto fail = [&](base::Error e) -> base::Result<std::size_t> {
    body_error_ = std::move(e);
    return std::unexpected(*body_error_);
  };
  if (parser_.ExpectsContinue() && !continue_sent_) {
    continue_sent_ = true;
    if (auto r = Send("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
  }
  for (;;) {
    const auto parsed = parser_.ParseBody(in_.bytes(), out);
    if (!parsed) return fail(parsed.error());
    in_.Consume(parsed->consumed);
    if (parsed->produced > 0 || parser_.BodyDone()) return parsed->produced;
    if (in_.bytes().size() >= kMaxBodyLookahead) {
      return fail(base::Error("http: chunk header or trailer too long"));
    }
    const auto n = ReceiveWaiting();
    if (!n) {
      // The request has not arrived in time: it gets no answer.
      if (n.error() == ETIMEDOUT && Clock::now() >= read_deadline_) read_missed_ = true;
      return fail(IoError("read", n.error()));
    }
    if (*n == 0) return fail(base::Error("http: connection closed before the body ended"));
  }
}

bool Connection::DrainBody() {
  if (parser_.BodyDone()) return true;
  const bool waiting_for_continue = parser_.ExpectsContinue() && !continue_sent_;
  const auto remaining = parser_.BodyRemaining();
  if (!body_error_ && !body_closed_ && !waiting_for_continue &&
      !(remaining && *remaining > kMaxDrainBytes)) {
    char discard[4096];
    std::size_t drained = 0;
    while (drained <= kMaxDrainBytes && !parser_.BodyDone()) {
      const auto n = ReadBody(discard);
      if (!n) break;
      drained += *n;
    }
  }
  body_closed_ = true;
  return parser_.BodyDone();
}

base::Result<> Connection::Send(std::string_view bytes) {
  auto fail = [&](int err) { return std::unexpected(IoError("write", err)); };
  // The socket takes what it has room for now, and the rest is held for the
  // loop to write as the client reads, so that a client that reads slowly
  // keeps no thread and nothing the handler used. The answers that the loop
  // writes itself are short: they never come near a wait.
  if (read_missed_ || Clock::now() >= write_deadline_) return fail(ETIMEDOUT);
  if (!held_.empty() && held_.size() >= retry_at_) {
    if (const int err = held_.SendTo(fd_); err != 0) return fail(err);
    retry_at_ = held_.size() + kRetryBytes;
  }
  if (held_.empty()) {
    if (const int err = SendNow(bytes); err != 0) return fail(err);
    retry_at_ = bytes.size() + kRetryBytes;
  }
  if (held_.size() + bytes.size() > kHeldBeforeWaiting && patience_ > Clock::duration::zero()) {
    const Clock::time_point began = Clock::now();
    const Clock::time_point until = std::min(began + patience_, write_deadline_);
    while (held_.size() + bytes.size() > kHeldBeforeWaiting) {
      if (const int err = WaitFor(fd_, POLLOUT, until); err == ETIMEDOUT) {
        break;
      } else if (err != 0) {
        return fail(err);
      }
      if (const int err = held_.SendTo(fd_); err != 0) return fail(err);
      if (held_.empty()) {
        if (const int err = SendNow(bytes); err != 0) return fail(err);
      }
    }
    patience_ -= Clock::now() - began;
    retry_at_ = held_.size() + bytes.size() + kRetryBytes;
  }
  bytes.remove_prefix(held_.Hold(bytes));
  // Past the room there is for held answers, the handler waits for its
  // client instead.
  if (!bytes.empty()) {
    if (const int err = SendWaiting(bytes); err != 0) return fail(err);
  }
  return {};
}

bool Connection::BeforeHeader() { return !rejecting_ && DrainBody(); }

base::Error Connection::IoError(std::string_view op, int err) const {
  return base::Error(
      fmt::format("{} tcp {}->{}: {}", op, LocalAddress(fd_), peer(), ErrnoText(err)));
}

const std::string& Connection::peer() const {
  if (peer_.empty()) peer_ = PeerAddress(fd_);
  return peer_;
}

}  // namespace http::detail
