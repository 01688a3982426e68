/*
 * Exercises the thread cache with real threads: reuse of a parked thread, a thread each for
 * overlapping tasks, the ways a parked thread ends, and the wait in the destructor. The cache's
 * threads change state by themselves, so the tests poll its counts within a bound instead of
 * expecting them right after Run. A park time of 1h keeps timeouts out of the tests that need
 * threads to stay parked.
 */
#include "lib/http/thread_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace http::detail {
namespace {

using namespace std::chrono_literals;

// Waits, within a generous bound, for a state that the cache's threads
// reach by themselves.
bool Eventually(const std::function<bool()>& reached) {
  // 10,000 rounds of at least 1 ms make the bound ten seconds or more; a state already reached
  // costs no sleep.
  for (int i = 0; i < 10'000; ++i) {
    if (reached()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return reached();
}

// The threads that tasks ran on, in the order the tasks ran.
class Threads {
 public:
  // The task holds a pointer to this object, which therefore has to outlive every run of it.
  ThreadCache::Task Record() {
    return [this] {
      std::lock_guard lock(mu_);
      ids_.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::thread::id> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::thread::id> ids_;
};

TEST(ThreadCacheTest, NextTaskRunsOnTheParkedThread) {
  ThreadCache cache({.stack_bytes = 256 * 1024, .max_parked = 4, .park_time = 1h});
  Threads seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cache.Run(seen.Record()), 0);
    // Run takes the slot off the list before it returns, so a count of 1 means that the new task
    // has ended and its thread has parked again.
    ASSERT_TRUE(Eventually([&] { return cache.parked() == 1; }));
  }
  const auto ids = seen.ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_THAT(ids, testing::Each(ids.front()));
  EXPECT_NE(ids.front(), std::this_thread::get_id());
  EXPECT_EQ(cache.threads(), 1u);
}

TEST(ThreadCacheTest, TasksThatOverlapGetAThreadEachAndOnlySomePark) {
  constexpr int kTasks = 12;
  ThreadCache cache({.stack_bytes = 256 * 1024, .max_parked = 5, .park_time = 1h});
  for (int round = 0; round < 2; ++round) {
    // Every task waits for all the others, so they can only end if each
    // has a thread of its own, parked ones included.
    std::latch all_started(kTasks);
    std::mutex mu;
    std::set<std::thread::id> ids;
    for (int i = 0; i < kTasks; ++i) {
      ASSERT_EQ(cache.Run([&] {
        {
          std::lock_guard lock(mu);
          ids.insert(std::this_thread::get_id());
        }
        all_started.arrive_and_wait();
      }),
                0);
    }
    // With both counts at 5, the other 7 of the 12 threads have ended, so no task still uses the
    // latch, mutex or set that go away with this round.
    ASSERT_TRUE(Eventually([&] { return cache.parked() == 5 && cache.threads() == 5; }))
        << "round " << round << ": " << cache.parked() << " parked of " << cache.threads();
    std::lock_guard lock(mu);
    EXPECT_EQ(ids.size(), std::size_t{kTasks});
  }
}

TEST(ThreadCacheTest, ParkedThreadsEndAfterTheParkTimeOrAtStop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds park_time;
    bool stop;
  };
  const Case cases[] = {
      {"park time passes", 30ms, false},
      {"stopped", 1h, true},
      {"no parking", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreadCache cache({.stack_bytes = 256 * 1024, .max_parked = 8, .park_time = c.park_time});
    std::atomic<int> ran = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(cache.Run([&] { ++ran; }), 0);
    ASSERT_TRUE(Eventually([&] { return ran == 3; }));
    if (c.stop) {
      // With no thread parked yet, Stop would have nobody to wake, and the case would only show
      // that later parking is refused.
      ASSERT_TRUE(Eventually([&] { return cache.parked() > 0; }));
      cache.Stop();
    }
    EXPECT_TRUE(Eventually([&] { return cache.threads() == 0; }));
    EXPECT_EQ(cache.parked(), 0u);

    // Still runs tasks afterwards.
    ASSERT_EQ(cache.Run([&] { ++ran; }), 0);
    EXPECT_TRUE(Eventually([&] { return ran == 4; }));
  }
}

TEST(ThreadCacheTest, DestructorWaitsForRunningTasksAndReleasesWhatTheyHeld) {
  auto held = std::make_shared<int>(0);
  std::atomic<bool> finished = false;
  std::latch started(1);
  {
    ThreadCache cache({.stack_bytes = 256 * 1024, .max_parked = 8, .park_time = 1h});
    ASSERT_EQ(cache.Run([&, held] {
      started.count_down();
      std::this_thread::sleep_for(50ms);
      finished = true;
    }),
              0);
    // The task is surely running when the destructor starts, and its 50 ms sleep makes the
    // destructor wait for it.
    started.wait();
  }
  EXPECT_TRUE(finished);
  // The task's copy of the pointer has to be gone before its thread counts as ended.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace http::detail
