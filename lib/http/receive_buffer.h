// ReceiveBuffer: the bytes a connection has received and not yet parsed,
// and whether more may be waiting in its socket.
//
// A step of the connection reads into the scratch buffer of the thread that
// runs it (its loop's, or its handler's), so that a connection waiting
// between requests keeps no buffer at all; Settle, at the end of the step,
// moves what is left (a head still arriving, a pipelined request, a body
// for the handler) into a buffer of the connection's own.
//
// Used by one thread at a time, as its connection is.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace http::detail {

class ReceiveBuffer {
 public:
  // The bytes not yet parsed, and dropping the front `n` of them.
  std::string_view bytes() const { return {buf_ + begin_, end_ - begin_}; }
  void Consume(std::size_t n) { begin_ += n; }

  // Reads what the socket `fd` has, without waiting, into room after the
  // bytes held, growing the buffer up to `limit` bytes (ENOBUFS past it):
  // the number of bytes read, 0 at the end of the stream, or the errno
  // value, EAGAIN when nothing is there.
  std::expected<std::size_t, int> Receive(int fd, std::size_t limit);

  // The socket has become readable (or hung up), or may have: Receive
  // tries it. Until then, after a read that took all there was, Receive
  // answers EAGAIN without asking it.
  void Readable() { readable_ = true; }
  void AwaitReadiness() { readable_ = false; }
  bool readable() const { return readable_; }

  // Ends a step: what is still in the thread's scratch buffer moves into a
  // buffer of the connection's own, and none is kept for nothing.
  void Settle();
  // Between requests: forgets the buffer when it holds nothing, and gives
  // back one that a large request grew.
  void Idle();
  void Shrink();

 private:
  // Moves the bytes into a buffer of the connection's own of at least
  // `capacity` bytes.
  void Own(std::size_t capacity);
  void Drop();

  std::string own_;
  // buf_[begin_, end_) are not yet parsed. buf_ is own_, or during a step
  // the thread's scratch buffer (borrowed_).
  char* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool borrowed_ = false;
  bool readable_ = true;
};

}  // namespace http::detail
