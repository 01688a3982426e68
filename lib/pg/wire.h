// Wire: framing of the PostgreSQL frontend/backend protocol 3.0 over a
// stream socket.
//
// Every message from the server is length-checked before use: its length
// must fit its type (long ones up to 1 GiB, the rest to 30,000 bytes), its
// body is allocated as its bytes arrive, and every field read from it is
// bounds-checked. A broken or hostile server therefore yields a failure,
// never an over-read. No call here sets a time limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/heap/arena.h"
#include "lib/pg/addresses.h"

namespace pg {

// An owned, connected stream socket.
using Socket = base::Fd;

// Opens a TCP connection to the first address of `host` that accepts one,
// the addresses taken from `book`; when none accepts, `book` forgets them.
// Failure (kIO): one line naming each address tried, the port and the reason.
base::Result<Socket> Dial(const std::string& host, int port,
                          AddressBook& book = AddressBook::System());

// `text` from the server as one line: line breaks inside become spaces,
// trailing ones go.
std::string OneLine(std::string_view text);

// Builds outgoing messages into one buffer, sent with one write.
class MessageWriter {
 public:
  // Starts a message of `type` (0: the untyped start-up message).
  void Begin(char type);
  void Byte(char c);
  void Int16(std::int16_t v);
  void Int32(std::int32_t v);
  void CString(std::string_view s);  // `s` must hold no NUL
  void Bytes(std::string_view s);
  // Ends the message begun last, writing its length.
  void End();

  const std::string& data() const { return buf_; }
  void Clear() { buf_.clear(); }

 private:
  std::string buf_;
  std::size_t start_ = 0;
};

// A bounds-checked view of one message body. A read past the end sets
// ok() to false and yields zeros or empty texts from then on.
class MessageReader {
 public:
  explicit MessageReader(std::string_view body) : body_(body) {}

  std::uint8_t Byte();
  std::int16_t Int16();
  std::int32_t Int32();
  std::string_view CString();
  std::string_view Bytes(std::size_t n);

  bool ok() const { return ok_; }
  bool AtEnd() const { return pos_ == body_.size(); }
  std::size_t remaining() const { return body_.size() - pos_; }

 private:
  bool Need(std::size_t n);
  std::string_view body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// One message from the server: `data` is its body, which is `body`,
// reused by the next read, unless the read kept it in an arena.
struct Message {
  char type = 0;
  std::string body;
  std::string_view data;
};

// Reads and writes whole messages on a socket it does not own.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}

  // Sends all of `data`. A failure before any byte left is
  // kUnusableConnection (the message can be sent again elsewhere), a later
  // one kIO.
  base::Result<> Send(std::string_view data);
  // Reads the next message. The end of the stream, or a reset, is
  // kUnusableConnection (the server closed the connection); another failure
  // to read is kIO, a length that does not fit the type kProtocol. With
  // `keep_rows`, the body of a data row is read into it (`data` then
  // stays valid as long as the arena); any other message goes to `body`.
  base::Result<> Receive(Message& msg, heap::Arena* keep_rows = nullptr);

  static constexpr std::uint32_t kMaxLongMessage = 1u << 30;
  static constexpr std::uint32_t kMaxShortMessage = 30000;

 private:
  base::Result<> Fill(char* dst, std::size_t n);
  int fd_;
  std::vector<char> buf_ = std::vector<char>(16384);
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace pg
