#include "lib/heap/arena.h"

#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

// Under AddressSanitizer a block in the pool is poisoned: a view that
// outlived its Arena is reported when it is read, not silently served from a
// block that another request holds by then.
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define QB_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QB_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#endif
#endif
#ifndef QB_POISON
#define QB_POISON(p, n) ((void)(p), (void)(n))
#define QB_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace heap {

// A mapping of `size` bytes, this header at its start.
struct Arena::Block {
  Block* next;
  std::size_t size;
};

namespace {

constexpr std::size_t kHeader = 64;  // keeps the space after it aligned for anything
static_assert(sizeof(void*) * 2 <= kHeader);
constexpr int kClasses = std::countr_zero(Arena::kLargestPooled / Arena::kBlockBytes) + 1;

// Free blocks by size class (kBlockBytes << class), shared by all Arenas.
class Pool {
 public:
  // A block of `size` bytes (a pooled size, or any larger one), resident
  // when it comes from the pool.
  void* Take(std::size_t size) {
    if (const int c = ClassOf(size); c >= 0) {
      const std::lock_guard lock(mu_);
      if (void* b = free_[static_cast<std::size_t>(c)]) {
        QB_UNPOISON(b, size);
        free_[static_cast<std::size_t>(c)] = *static_cast<void**>(b);
        pooled_ -= size;
        return b;
      }
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }

  // Keeps a block for later while the pool has room, else unmaps it.
  void Give(void* block, std::size_t size) {
    if (const int c = ClassOf(size); c >= 0) {
      const std::lock_guard lock(mu_);
      if (pooled_ + size <= Arena::kPoolBytes) {
        *static_cast<void**>(block) = free_[static_cast<std::size_t>(c)];
        free_[static_cast<std::size_t>(c)] = block;
        pooled_ += size;
        QB_POISON(block, size);
        return;
      }
    }
    ::munmap(block, size);
  }

  std::size_t pooled() {
    const std::lock_guard lock(mu_);
    return pooled_;
  }

 private:
  static int ClassOf(std::size_t size) {
    if (size < Arena::kBlockBytes || size > Arena::kLargestPooled || !std::has_single_bit(size))
      return -1;
    return std::countr_zero(size / Arena::kBlockBytes);
  }

  std::mutex mu_;
  std::array<void*, kClasses> free_{};
  std::size_t pooled_ = 0;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: Arenas may end during exit
  return *pool;
}

char* AlignUp(char* p, std::size_t align) {
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  return reinterpret_cast<char*>((v + align - 1) & ~(std::uintptr_t{align} - 1));
}

}  // namespace

Arena::~Arena() {
  Pool& pool = ThePool();
  for (Block* b = blocks_; b != nullptr;) {
    Block* next = b->next;
    pool.Give(b, b->size);
    b = next;
  }
}

std::size_t Arena::PooledBytes() { return ThePool().pooled(); }

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = Bytes(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

void* Arena::Allocate(std::size_t n, std::size_t align) {
  if (n > kBlockBytes / 4) return AllocateLarge(n, align);
  char* p = AlignUp(cur_, align);
  if (cur_ == nullptr || p + n > end_) {
    void* raw = ThePool().Take(kBlockBytes);
    auto* b = static_cast<Block*>(raw);
    b->next = blocks_;
    b->size = kBlockBytes;
    blocks_ = b;
    held_ += kBlockBytes;
    cur_ = static_cast<char*>(raw) + kHeader;
    end_ = static_cast<char*>(raw) + kBlockBytes;
    p = AlignUp(cur_, align);
  }
  cur_ = p + n;
  return p;
}

void* Arena::AllocateLarge(std::size_t n, std::size_t align) {
  if (n > SIZE_MAX / 2 - kHeader - align) throw std::bad_alloc();
  std::size_t size = std::bit_ceil(n + kHeader + align);
  if (size < kBlockBytes) size = kBlockBytes;
  void* raw = ThePool().Take(size);
  auto* b = static_cast<Block*>(raw);
  b->size = size;
  // Behind the newest block, so that the ordinary block's free space stays in use.
  if (blocks_ != nullptr && cur_ != nullptr) {
    b->next = blocks_->next;
    blocks_->next = b;
  } else {
    b->next = blocks_;
    blocks_ = b;
  }
  held_ += size;
  return AlignUp(static_cast<char*>(raw) + kHeader, align);
}

}  // namespace heap
