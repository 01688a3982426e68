#include "lib/http/connection.h"

#include <fmt/format.h>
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

constexpr std::size_t kInitialBuffer = 4096;
// A receive buffer grown past this by one large request is given back.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// An unread body is discarded up to this size; beyond it the connection closes.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// Longest chunk header or trailer section of a chunked body.
constexpr std::size_t kMaxBodyLookahead = 64 * 1024;
// How long a closing connection keeps reading what the client still sends.
constexpr auto kLingerTime = 500ms;

// True when no byte waits to be read on `fd`, or the client has closed it.
bool NothingMoreArrived(int fd) {
  char next;
  const ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

Connection::Connection(int fd, const ServerOptions& options)
    : fd_(fd), options_(options), parser_(options.max_header_bytes) {}

void Connection::Serve() {
  try {
    while (AwaitRequest()) {
      const Next next = ServeRequest();
      if (next == Next::kServe) continue;
      if (next == Next::kLingeringClose) LingeringClose();
      return;
    }
  } catch (const std::exception& e) {
    logging::Line(fmt::format("http: exception serving {}: {}", peer(), e.what()));
  } catch (...) {
    logging::Line(fmt::format("http: exception serving {}: unknown exception", peer()));
  }
}

bool Connection::AwaitRequest() {
  const auto now = Clock::now();
  const bool first = std::exchange(first_request_, false);
  if (Buffered().empty()) {
    // The first request's time runs from the accept; after an answer the
    // next request has the idle time-out to begin, and has seldom arrived
    // yet: the client is still reading the answer.
    const auto n = first ? Receive(now + options_.read_timeout)
                         : Receive(now + options_.idle_timeout, /*wait_first=*/true);
    if (!n || *n == 0) return false;
  }
  read_deadline_ = (first ? now : Clock::now()) + options_.read_timeout;
  return true;
}

Connection::Next Connection::ServeRequest() {
  Request req;
  parser_.Reset(req);
  rejecting_ = false;
  body_closed_ = false;
  continue_sent_ = false;
  body_error_.reset();

  HeaderResult header;
  for (;;) {
    header = parser_.ParseHeader(Buffered());
    if (header.state == HeaderResult::kDone) break;
    if (header.state == HeaderResult::kRejected) {
      Reject(header.status, header.reason, header.head);
      return Next::kLingeringClose;
    }
    // A missed deadline, a failure or a client that went away mid-request:
    // there is no one to answer.
    const auto n = Receive(read_deadline_);
    if (!n || *n == 0) return Next::kClose;
  }
  begin_ += header.length;

  write_deadline_ = Clock::now() + options_.write_timeout;
  req.read_body = [this](std::span<char> out) { return ReadBody(out); };
  ServerResponse response(*this, {req.version, req.method == "HEAD", parser_.KeepAlive()});
  if (!AnswerServerWide(req, response)) options_.handler(response, req);
  if (!response.Finish()) return Next::kClose;
  if (!response.KeepAlive()) {
    // A client that said this request was its last, and has sent nothing
    // after it, has nothing on its way that could reset the connection
    // under the answer: it can be closed at once.
    const bool client_done = !parser_.KeepAlive() && parser_.BodyDone() && Buffered().empty();
    return client_done && NothingMoreArrived(fd_) ? Next::kClose : Next::kLingeringClose;
  }

  if (in_.size() > kKeepBuffer && end_ - begin_ <= kInitialBuffer) {
    std::string smaller(kInitialBuffer, '\0');
    std::memcpy(smaller.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    in_ = std::move(smaller);
  }
  return Next::kServe;
}

void Connection::Reject(int status, std::string_view reason, bool head) {
  rejecting_ = true;
  write_deadline_ = Clock::now() + options_.write_timeout;
  ServerResponse response(*this, {.version = 11, .head = head, .keep_alive = false});
  std::string text = fmt::format("{} {}", status, StatusText(status));
  if (!reason.empty()) fmt::format_to(std::back_inserter(text), ": {}", reason);
  WriteError(response, status, text);
  (void)response.Finish();
}

void Connection::LingeringClose() {
  ::shutdown(fd_, SHUT_WR);
  const auto until = Clock::now() + kLingerTime;
  char discard[4096];
  for (;;) {
    const auto n = ReadSome(fd_, discard, until);
    if (!n || *n == 0) return;
  }
}

std::expected<std::size_t, int> Connection::Receive(Clock::time_point deadline, bool wait_first) {
  if (end_ == in_.size()) {
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == in_.size()) {
      const std::size_t limit = std::max(options_.max_header_bytes, kMaxBodyLookahead);
      if (in_.size() >= limit) return std::unexpected(ENOBUFS);
      in_.resize(std::min(limit, std::max(kInitialBuffer, in_.size() * 2)));
    }
  }
  const auto n = ReadSome(fd_, std::span(in_).subspan(end_), deadline, wait_first);
  if (n) end_ += *n;
  return n;
}

base::Result<std::size_t> Connection::ReadBody(std::span<char> out) {
  if (body_error_) return std::unexpected(*body_error_);
  if (parser_.BodyDone() || out.empty()) return 0;
  if (body_closed_) return base::Fail("http: invalid Read on closed Body");
  auto fail = [&](base::Error e) -> base::Result<std::size_t> {
    body_error_ = std::move(e);
    return std::unexpected(*body_error_);
  };
  if (parser_.ExpectsContinue() && !continue_sent_) {
    continue_sent_ = true;
    if (auto r = Send("HTTP/1.1 100 Continue\r\n\r\n"); !r) return fail(r.error());
  }
  for (;;) {
    const auto parsed = parser_.ParseBody(Buffered(), out);
    if (!parsed) return fail(parsed.error());
    begin_ += parsed->consumed;
    if (parsed->produced > 0 || parser_.BodyDone()) return parsed->produced;
    if (Buffered().size() >= kMaxBodyLookahead) {
      return fail(base::Error("http: chunk header or trailer too long"));
    }
    const auto n = Receive(read_deadline_);
    if (!n) return fail(IoError("read", n.error()));
    if (*n == 0) return fail(base::Error("unexpected EOF"));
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
  if (const auto r = WriteAll(fd_, bytes, write_deadline_); !r) {
    return std::unexpected(IoError("write", r.error()));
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
