// Arena: the memory of one request, given back whole when the request ends.
//
// A request that reads thousands of rows would otherwise make thousands of
// small allocations, which the allocator keeps in the arena of the thread
// that freed them long after the request, and which fault fresh pages in on
// every request. An Arena hands out memory from large blocks by moving a
// pointer; nothing is freed one by one. Its blocks come from a process-wide
// pool of blocks that earlier requests gave back, already resident, so that
// a steady load faults nothing in; the pool keeps at most kPoolBytes, and a
// block given back beyond that is returned to the system at once. Nothing
// runs in the background.
//
// It is also a std::pmr::memory_resource, for containers of a request:
//
//   heap::Arena memory;
//   std::pmr::vector<Record> records(&memory);
//   std::string_view kept = memory.Copy(text);  // valid until `memory` ends
//
// One Arena is used by one thread at a time; separate Arenas may be used
// from many threads at once. An Arena is neither copied nor moved (its
// containers point at it): keep it behind a pointer to hand it on.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <string_view>

namespace heap {

class Arena final : public std::pmr::memory_resource {
 public:
  // Free blocks the process keeps for later requests, at most.
  static constexpr std::size_t kPoolBytes = 48u << 20;
  // The size of an ordinary block; an allocation larger than a quarter of
  // it gets a block of its own (a power of two, pooled up to kLargestPooled).
  static constexpr std::size_t kBlockBytes = 1u << 20;
  static constexpr std::size_t kLargestPooled = 32u << 20;

  Arena() = default;
  ~Arena() override;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // `n` bytes without alignment, uninitialised, valid until the Arena ends.
  char* Bytes(std::size_t n) { return static_cast<char*>(Allocate(n, 1)); }
  // A copy of `s` that lives as long as the Arena.
  std::string_view Copy(std::string_view s);

  // Bytes of blocks that this Arena holds.
  std::size_t held() const { return held_; }

  // Bytes of free blocks in the pool now; for tests and benchmarks.
  static std::size_t PooledBytes();

 private:
  struct Block;
  void* Allocate(std::size_t n, std::size_t align);
  void* do_allocate(std::size_t n, std::size_t align) override { return Allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
  // A block of its own for an allocation of `n` bytes.
  void* AllocateLarge(std::size_t n, std::size_t align);

  Block* blocks_ = nullptr;  // ordinary and large, newest first
  char* cur_ = nullptr;      // free space of the newest ordinary block
  char* end_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace heap
