#include "lib/http/receive_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace http::detail {
namespace {

constexpr std::size_t kInitialBuffer = 4096;
// What a step reads at once into its thread's scratch buffer.
constexpr std::size_t kScratchBytes = 16 * 1024;
// A buffer grown past this by one large request is given back.
constexpr std::size_t kKeepBuffer = 64 * 1024;

char* Scratch() {
  thread_local char scratch[kScratchBytes];
  return scratch;
}

}  // namespace

std::expected<std::size_t, int> ReceiveBuffer::Receive(int fd, std::size_t limit) {
  if (!readable_) return std::unexpected(EAGAIN);
  if (cap_ == 0) {
    buf_ = Scratch();
    cap_ = kScratchBytes;
    borrowed_ = true;
  }
  if (end_ == cap_) {
    if (begin_ > 0) {
      std::memmove(buf_, buf_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ >= limit) return std::unexpected(ENOBUFS);
      Own(std::min(limit, std::max(kInitialBuffer, cap_ * 2)));
    }
  }
  const std::span<char> room(buf_ + end_, cap_ - end_);
  for (;;) {
    const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
    if (n >= 0) {
      end_ += static_cast<std::size_t>(n);
      // A short read took all there was: more bytes come with the next
      // readiness, so no read is wasted on finding nothing.
      if (static_cast<std::size_t>(n) < room.size()) readable_ = false;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) readable_ = false;
    return std::unexpected(errno);
  }
}

void ReceiveBuffer::Settle() {
  if (!borrowed_) return;
  if (bytes().empty()) {
    Drop();
  } else {
    Own(kInitialBuffer);
  }
}

void ReceiveBuffer::Idle() {
  if (bytes().empty() && cap_ > 0) Drop();
}

void ReceiveBuffer::Shrink() {
  if (!borrowed_ && cap_ > kKeepBuffer && bytes().size() <= kInitialBuffer) Own(kInitialBuffer);
}

void ReceiveBuffer::Own(std::size_t capacity) {
  const std::string_view kept = bytes();
  std::string owned(std::max(capacity, kept.size()), '\0');
  if (!kept.empty()) std::memcpy(owned.data(), kept.data(), kept.size());
  own_ = std::move(owned);
  buf_ = own_.data();
  cap_ = own_.size();
  begin_ = 0;
  end_ = kept.size();
  borrowed_ = false;
}

void ReceiveBuffer::Drop() {
  own_ = std::string();
  buf_ = nullptr;
  cap_ = begin_ = end_ = 0;
  borrowed_ = false;
}

}  // namespace http::detail
