#include "lib/heap/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace heap {
namespace {

TEST(Arena, KeepsWhatItHandsOutUntilItEnds) {
  Arena a;
  std::vector<std::string_view> kept;
  std::vector<std::string> want;
  // Enough to span several blocks, with large pieces in between.
  for (int i = 0; i < 5000; ++i) {
    want.push_back(std::string(static_cast<std::size_t>(i % 7 == 0 ? 300'000 : 1 + i % 900),
                               static_cast<char>('a' + i % 26)));
    kept.push_back(a.Copy(want.back()));
  }
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(kept[i], want[i]) << i;
  EXPECT_GE(a.held(), 715u * 300'000);

  std::pmr::vector<std::int64_t> numbers(&a);
  for (std::int64_t i = 0; i < 100'000; ++i) numbers.push_back(i);
  EXPECT_EQ(numbers[99'999], 99'999);
  for (std::size_t align : {1u, 8u, 16u, 64u}) {
    const auto p = reinterpret_cast<std::uintptr_t>(a.allocate(24, align));
    EXPECT_EQ(p % align, 0u) << align;
  }
  EXPECT_EQ(a.Copy(""), "");
}

TEST(Arena, GivesBlocksToTheNextArenaAndKeepsNoMoreThanItsShare) {
  const std::size_t before = Arena::PooledBytes();
  {
    Arena a;
    (void)a.Bytes(1000);
  }
  const std::size_t one = Arena::PooledBytes();
  EXPECT_GE(one, before);
  {
    Arena b;
    (void)b.Bytes(1000);
    EXPECT_LT(Arena::PooledBytes(), one);  // its block came from the pool
  }
  {
    // Many requests at once: more than the pool keeps.
    std::vector<std::unique_ptr<Arena>> burst;
    for (int i = 0; i < 8; ++i) {
      burst.push_back(std::make_unique<Arena>());
      for (int k = 0; k < 10; ++k) (void)burst.back()->Bytes(200'000);
      (void)burst.back()->Bytes(Arena::kLargestPooled / 2);
    }
  }
  EXPECT_LE(Arena::PooledBytes(), Arena::kPoolBytes);
  EXPECT_GT(Arena::PooledBytes(), Arena::kPoolBytes / 2);
}

}  // namespace
}  // namespace heap
