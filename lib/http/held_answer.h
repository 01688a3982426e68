// HeldAnswer: the bytes of one connection's answer that its socket has not
// taken yet, in the order they were written, for the event loop to send as
// the client reads. AnswerBudget: the server-wide room for them.
//
// A handler never waits for a client that reads slowly: what the socket
// cannot take is held, so that the handler returns (and with it its thread,
// its database session and the records it rendered) once the answer is
// made. The first 16 KiB of an answer are held in a buffer of the
// connection's own; more goes into blocks of memory counted against the
// server's `held_memory_bytes`; once those are spent, the rest of the answer
// goes into a temporary file of its own under `spill_dir`, counted against
// `held_spill_bytes`, which is unlinked from the start (it leaves nothing
// behind, however the process ends) and sent from with sendfile. An answer
// holds at most `max_held_answer_bytes` in all. Past any of these limits
// Hold takes less than it was given, and the caller waits for the client
// instead (see Connection::Send).
//
// Thread safety: AnswerBudget may be used from any number of threads; a
// HeldAnswer by one thread at a time (that of its connection).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "lib/base/fd.h"
#include "lib/http/server_options.h"

namespace http::detail {

class AnswerBudget {
 public:
  explicit AnswerBudget(const ServerOptions& options);

  // Reserves `bytes` of memory; false, with nothing reserved, when that
  // would pass the limit.
  bool TakeMemory(std::size_t bytes);
  void ReturnMemory(std::size_t bytes);
  // The same for bytes in temporary files.
  bool TakeSpill(std::uint64_t bytes);
  void ReturnSpill(std::uint64_t bytes);

  // What is reserved now.
  std::size_t memory() const { return memory_.load(std::memory_order_relaxed); }
  std::uint64_t spilled() const { return spilled_.load(std::memory_order_relaxed); }

  const std::string& spill_dir() const { return spill_dir_; }
  std::uint64_t per_answer() const { return per_answer_; }

 private:
  const std::size_t memory_limit_;
  const std::uint64_t spill_limit_;
  const std::uint64_t per_answer_;
  const std::string spill_dir_;
  std::atomic<std::size_t> memory_{0};
  std::atomic<std::uint64_t> spilled_{0};
};

class HeldAnswer {
 public:
  // `budget` must outlive the answer.
  explicit HeldAnswer(AnswerBudget& budget) : budget_(budget) {}
  ~HeldAnswer();
  HeldAnswer(const HeldAnswer&) = delete;
  HeldAnswer& operator=(const HeldAnswer&) = delete;

  bool empty() const { return size_ == 0; }
  std::uint64_t size() const { return size_; }
  // Whether some of it is in a temporary file.
  bool spilled() const { return file_.valid(); }

  // Holds the front of `bytes` after what is held, as far as the limits
  // allow; returns how many bytes it took.
  std::size_t Hold(std::string_view bytes);
  // Sends from the front what the socket `fd` takes now, without waiting;
  // 0 (all sent, or the socket is full) or the errno value.
  int SendTo(int fd);
  // Forgets what is held. The connection's own buffer stays for its next
  // answer, unless it grew past its usual size.
  void Clear();

 private:
  // A block of memory outside the allocator's heaps, so that it goes back
  // to the system as soon as it has been sent.
  struct Block {
    char* data;
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  std::size_t HoldInMemory(std::string_view bytes);
  std::size_t Spill(std::string_view bytes);
  bool OpenSpill();
  void PopBlock();
  void CloseSpill();

  AnswerBudget& budget_;
  std::uint64_t size_ = 0;
  // Held bytes in order: front_[front_sent_, size), then blocks_, then the
  // file's [file_sent_, file_end_).
  std::string front_;
  std::size_t front_sent_ = 0;
  std::deque<Block> blocks_;
  base::Fd file_;
  std::uint64_t file_sent_ = 0;
  std::uint64_t file_end_ = 0;
};

}  // namespace http::detail
