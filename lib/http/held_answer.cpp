#include "lib/http/held_answer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace http::detail {
namespace {

// The connection's own buffer: what an answer holds first, uncounted, as
// its receive buffer is. A larger one is given back once it is sent.
constexpr std::size_t kFrontBytes = 16 * 1024;
// A block of memory counted against the server's budget.
constexpr std::size_t kBlockBytes = 256 * 1024;
// The most that one sendfile call sends.
constexpr std::size_t kFileSendBytes = 1 << 20;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Adds `bytes` to `in_use` unless that passes `limit`.
template <class T>
bool Reserve(std::atomic<T>& in_use, T bytes, T limit) {
  const T before = in_use.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes <= limit) return true;
  in_use.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

char* MapBlock() {
  void* p =
      ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

}  // namespace

AnswerBudget::AnswerBudget(const ServerOptions& options)
    : memory_limit_(options.held_memory_bytes),
      spill_limit_(options.spill_dir.empty() ? 0 : options.held_spill_bytes),
      per_answer_(options.max_held_answer_bytes),
      spill_dir_(options.spill_dir) {}

bool AnswerBudget::TakeMemory(std::size_t bytes) { return Reserve(memory_, bytes, memory_limit_); }

void AnswerBudget::ReturnMemory(std::size_t bytes) {
  memory_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool AnswerBudget::TakeSpill(std::uint64_t bytes) { return Reserve(spilled_, bytes, spill_limit_); }

void AnswerBudget::ReturnSpill(std::uint64_t bytes) {
  spilled_.fetch_sub(bytes, std::memory_order_relaxed);
}

HeldAnswer::~HeldAnswer() { Clear(); }

std::size_t HeldAnswer::Hold(std::string_view bytes) {
  const std::uint64_t room = size_ < budget_.per_answer() ? budget_.per_answer() - size_ : 0;
  bytes = bytes.substr(0, std::size_t(std::min<std::uint64_t>(bytes.size(), room)));
  std::size_t held = file_.valid() ? 0 : HoldInMemory(bytes);
  if (held < bytes.size()) held += Spill(bytes.substr(held));
  return held;
}

std::size_t HeldAnswer::HoldInMemory(std::string_view bytes) {
  std::size_t held = 0;
  if (blocks_.empty() && front_.size() < kFrontBytes) {
    held = std::min(bytes.size(), kFrontBytes - front_.size());
    front_.append(bytes.substr(0, held));
  }
  while (held < bytes.size()) {
    if (blocks_.empty() || blocks_.back().end == kBlockBytes) {
      if (!budget_.TakeMemory(kBlockBytes)) break;
      char* data = MapBlock();
      if (data == nullptr) {
        budget_.ReturnMemory(kBlockBytes);
        break;
      }
      blocks_.push_back({data});
    }
    Block& b = blocks_.back();
    const std::size_t n = std::min(bytes.size() - held, kBlockBytes - b.end);
    std::memcpy(b.data + b.end, bytes.data() + held, n);
    b.end += n;
    held += n;
  }
  size_ += held;
  return held;
}

std::size_t HeldAnswer::Spill(std::string_view bytes) {
  if (bytes.empty() || !budget_.TakeSpill(bytes.size())) return 0;
  if (!file_.valid() && !OpenSpill()) {
    budget_.ReturnSpill(bytes.size());
    return 0;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::pwrite(file_.get(), bytes.data() + written, bytes.size() - written,
                               off_t(file_end_ + written));
    if (n > 0) {
      written += std::size_t(n);
    } else if (n == 0 || errno != EINTR) {
      break;  // a full disk, say: the caller waits for the client instead
    }
  }
  file_end_ += written;
  size_ += written;
  budget_.ReturnSpill(bytes.size() - written);
  return written;
}

bool HeldAnswer::OpenSpill() {
  const std::string& dir = budget_.spill_dir();
  if (dir.empty()) return false;
  file_ = base::Fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file_.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = dir + "/qb-answer.XXXXXX";
    file_ = base::Fd(::mkostemp(path.data(), O_CLOEXEC));
    if (file_.valid()) ::unlink(path.c_str());
  }
  file_sent_ = file_end_ = 0;
  return file_.valid();
}

int HeldAnswer::SendTo(int fd) {
  while (size_ > 0) {
    if (front_sent_ < front_.size() || !blocks_.empty()) {
      std::array<iovec, 16> iov;
      std::size_t count = 0;
      std::size_t total = 0;
      if (front_sent_ < front_.size()) {
        iov[count++] = {front_.data() + front_sent_, front_.size() - front_sent_};
      }
      for (auto b = blocks_.begin(); b != blocks_.end() && count < iov.size(); ++b) {
        iov[count++] = {b->data + b->begin, b->end - b->begin};
      }
      for (std::size_t i = 0; i < count; ++i) total += iov[i].iov_len;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return WouldBlock(errno) ? 0 : errno;
      }
      std::size_t sent = std::size_t(n);
      size_ -= sent;
      const std::size_t from_front = std::min(sent, front_.size() - front_sent_);
      front_sent_ += from_front;
      sent -= from_front;
      while (sent > 0) {
        Block& b = blocks_.front();
        const std::size_t from_block = std::min(sent, b.end - b.begin);
        b.begin += from_block;
        sent -= from_block;
        if (b.begin == b.end) PopBlock();
      }
      if (front_sent_ == front_.size() && front_sent_ > 0) {
        front_.clear();
        front_sent_ = 0;
      }
      continue;
    }
    off_t offset = off_t(file_sent_);
    const std::size_t want =
        std::size_t(std::min<std::uint64_t>(file_end_ - file_sent_, kFileSendBytes));
    const ssize_t n = ::sendfile(fd, file_.get(), &offset, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WouldBlock(errno) ? 0 : errno;
    }
    if (n == 0) return EIO;  // the file is shorter than what was written to it
    file_sent_ += std::uint64_t(n);
    size_ -= std::uint64_t(n);
    if (file_sent_ == file_end_) CloseSpill();
  }
  return 0;
}

void HeldAnswer::Clear() {
  while (!blocks_.empty()) PopBlock();
  CloseSpill();
  if (front_.capacity() > kFrontBytes) {
    front_ = std::string();
  } else {
    front_.clear();
  }
  front_sent_ = 0;
  size_ = 0;
}

void HeldAnswer::PopBlock() {
  ::munmap(blocks_.front().data, kBlockBytes);
  budget_.ReturnMemory(kBlockBytes);
  blocks_.pop_front();
}

void HeldAnswer::CloseSpill() {
  if (!file_.valid()) return;
  file_.Close();
  budget_.ReturnSpill(file_end_);
  file_sent_ = file_end_ = 0;
}

}  // namespace http::detail
