// Fd: an owned file descriptor, closed when its owner goes.
//
//   base::Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
//   if (!sock.valid()) ...errno...
//   ::connect(sock.get(), ...);
//   return sock;                        // moves; the caller owns it now
//
// It closes its descriptor on destruction, on Close(), and when another is
// moved into it; a moved-from Fd holds none. One Fd is used by one thread at
// a time; the descriptor itself may be read and written from others while
// the Fd lives.
#pragma once

#include <unistd.h>

#include <utility>

namespace base {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd` (a negative value holds none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now; the Fd then holds none. Idempotent.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace base
