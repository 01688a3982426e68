#include "lib/pg/wire.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/system_error.h"
#include "lib/pg/protocol.h"

namespace pg {
namespace {

// A data row kept in an arena up to this long is read straight into it;
// a longer one grows in the message's own buffer as its bytes arrive (its
// announced length is not trusted) and is copied into the arena whole.
constexpr std::size_t kKeptDirectly = 64 * 1024;

// Message types that may be long: row data and descriptions, copy data,
// errors, notices, notifications, function results.
bool MayBeLong(char type) {
  // A type that is not listed gets the 30000-byte limit, so a new type with longer bodies must be
  // added here or Receive refuses it as kProtocol.
  switch (type) {
    case backend::kRowDescription:
    case backend::kDataRow:
    case backend::kCopyData:
    case backend::kFunctionCallResponse:
    case backend::kErrorResponse:
    case backend::kNoticeResponse:
    case backend::kNotificationResponse:
      return true;
    default:
      return false;
  }
}

// Waits for a non-blocking connect to finish; 0 or the errno of its failure.
int FinishConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // The -1 waits without a time limit; a signal merely restarts the wait.
  while (poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means finished, not connected: the outcome of the connect is in SO_ERROR, which is 0
  // on success.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

base::Result<Socket> Dial(const std::string& host, int port, AddressBook& book) {
  auto addresses = book.Find(host, port, AddressBook::Clock::now());
  if (!addresses) return std::unexpected(addresses.error());
  std::string failures;
  for (const Address& a : *addresses) {
    Socket sock(::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol));
    int err = sock.valid() ? 0 : errno;
    if (err == 0 && ::connect(sock.get(), a.sa(), a.len) != 0) {
      // A signal leaves the connect running; wait for it rather than retry.
      err = errno == EINTR ? FinishConnect(sock.get()) : errno;
    }
    if (err == 0) {
      const int one = 1;
      setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      return sock;
    }
    const std::string addr = a.Text();
    if (!failures.empty()) failures += "; ";
    failures += addr == host
                    ? fmt::format("connection to server at \"{}\", port {} failed: {}", host, port,
                                  base::SystemErrorText(err))
                    : fmt::format("connection to server at \"{}\" ({}), port {} failed: {}", host,
                                  addr, port, base::SystemErrorText(err));
  }
  // None answered: the next connection looks the name up again, in case it
  // has moved.
  book.Forget(host, port);
  if (failures.empty()) {
    failures = fmt::format("could not translate host name \"{}\" to address", host);
  }
  return base::Fail(base::ErrorCode::kIO, std::move(failures));
}

std::string OneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

void MessageWriter::Begin(char type) {
  if (type != 0) buf_ += type;
  // Marks the length field, which follows the type byte because the length does not count that
  // byte. There is one mark, so messages cannot nest: call End before the next Begin.
  start_ = buf_.size();
  buf_.append(4, '\0');
}

void MessageWriter::Byte(char c) { buf_ += c; }

void MessageWriter::Int16(std::int16_t v) {
  const auto u = static_cast<std::uint16_t>(v);
  buf_ += static_cast<char>(u >> 8);
  buf_ += static_cast<char>(u & 255);
}

void MessageWriter::Int32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // Most significant byte first, the protocol's order: 258 becomes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) buf_ += static_cast<char>(u >> shift & 255);
}

void MessageWriter::CString(std::string_view s) {
  buf_ += s;
  buf_ += '\0';
}

void MessageWriter::Bytes(std::string_view s) { buf_ += s; }

void MessageWriter::End() {
  // The length counts its own four bytes: a body of "abc" and its NUL gives 8. `start_` is an
  // index, so it stays right when the buffer reallocates.
  const auto len = static_cast<std::uint32_t>(buf_.size() - start_);
  for (int k = 0; k < 4; ++k) buf_[start_ + k] = static_cast<char>(len >> (24 - 8 * k) & 255);
}

bool MessageReader::Need(std::size_t n) {
  // `pos_` never passes the end, so the subtraction cannot wrap, while `pos_ + n` could for a huge
  // `n`. A negative length converted to size_t is such an `n` and is refused.
  if (!ok_ || body_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

std::uint8_t MessageReader::Byte() {
  if (!Need(1)) return 0;
  return static_cast<std::uint8_t>(body_[pos_++]);
}

std::int16_t MessageReader::Int16() {
  if (!Need(2)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(body_.data() + pos_);
  pos_ += 2;
  // The cast restores the sign: bytes FF FE make 65534, then -2.
  return static_cast<std::int16_t>(p[0] << 8 | p[1]);
}

std::int32_t MessageReader::Int32() {
  if (!Need(4)) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(body_.data() + pos_);
  pos_ += 4;
  // Each high byte is widened to unsigned first, as shifting a promoted int by 24 could reach its
  // sign bit.
  return static_cast<std::int32_t>(std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | p[3]);
}

std::string_view MessageReader::CString() {
  if (!ok_) return {};
  const std::size_t nul = body_.find('\0', pos_);
  if (nul == std::string_view::npos) {
    ok_ = false;
    return {};
  }
  // A view into the body, not a copy: it must not outlive the body or be used after the next
  // Receive into the same Message.
  const std::string_view s = body_.substr(pos_, nul - pos_);
  pos_ = nul + 1;
  return s;
}

std::string_view MessageReader::Bytes(std::size_t n) {
  if (!Need(n)) return {};
  const std::string_view s = body_.substr(pos_, n);
  pos_ += n;
  return s;
}

base::Result<> Wire::Send(std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an EPIPE error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(sent == 0 ? base::ErrorCode::kUnusableConnection : base::ErrorCode::kIO,
                        "pg: could not send data to server: " + base::SystemErrorText(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<> Wire::Fill(char* dst, std::size_t n) {
  while (n > 0) {
    // Refills only once everything buffered is used, so bytes received beyond this request stay
    // for the next one. If 12 bytes arrive, the header takes 5 and the other 7 begin the body.
    if (begin_ == end_) {
      begin_ = end_ = 0;
      ssize_t got;
      do {
        got = ::recv(fd_, buf_.data(), buf_.size(), 0);
      } while (got < 0 && errno == EINTR);
      if (got == 0) {
        return base::Fail(base::ErrorCode::kUnusableConnection,
                          "pg: server closed the connection unexpectedly");
      }
      if (got < 0) {
        // Saved first, since building the message could change errno.
        const int err = errno;
        return base::Fail(
            err == ECONNRESET ? base::ErrorCode::kUnusableConnection : base::ErrorCode::kIO,
            "pg: could not receive data from server: " + base::SystemErrorText(err));
      }
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t take = std::min(n, end_ - begin_);
    std::memcpy(dst, buf_.data() + begin_, take);
    begin_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

base::Result<> Wire::Receive(Message& msg, heap::Arena* keep_rows) {
  char header[5];
  if (auto ok = Fill(header, sizeof header); !ok) return ok;
  const auto* h = reinterpret_cast<const unsigned char*>(header);
  const std::uint32_t len =
      std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 8 | h[4];
  const std::uint32_t limit = MayBeLong(header[0]) ? kMaxLongMessage : kMaxShortMessage;
  if (len < 4 || len > limit) {
    // The length is a signed field: a server that sends -1 reads as -1.
    return base::Fail(
        base::ErrorCode::kProtocol,
        fmt::format("pg: invalid length {} of message type 0x{:02x} from server",
                    static_cast<std::int32_t>(len), static_cast<unsigned char>(header[0])));
  }
  msg.type = header[0];
  const std::size_t size = len - 4;
  if (keep_rows != nullptr && msg.type == backend::kDataRow && size <= kKeptDirectly) {
    char* p = keep_rows->Bytes(size);
    if (auto ok = Fill(p, size); !ok) return ok;
    msg.data = {p, size};
    return {};
  }
  // Grow the body with the bytes that arrive, not by the announced length.
  msg.body.clear();
  msg.data = {};
  while (msg.body.size() < size) {
    const std::size_t have = msg.body.size();
    const std::size_t step = std::min(size - have, std::max<std::size_t>(have, 65536));
    msg.body.resize(have + step);
    if (auto ok = Fill(msg.body.data() + have, step); !ok) return ok;
  }
  msg.data = keep_rows != nullptr && msg.type == backend::kDataRow ? keep_rows->Copy(msg.body)
                                                                   : std::string_view(msg.body);
  return {};
}

}  // namespace pg
