#include "lib/heap/release.h"

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace heap {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLarge = 1000;

// One step of a run: a request begins, a request ends with an answer of
// `bytes`, or the clock moves on; then the number of releases so far.
struct Step {
  enum Kind { kBegin, kEnd, kWait } kind;
  std::size_t bytes = 0;
  std::chrono::milliseconds wait{};
  int releases = 0;
};

Step Begin(int releases) { return {Step::kBegin, 0, {}, releases}; }
Step End(std::size_t bytes, int releases) { return {Step::kEnd, bytes, {}, releases}; }
Step Wait(std::chrono::milliseconds ms) { return {Step::kWait, 0, ms, -1}; }

TEST(Releaser, ReleasesAfterLargeRequestsOnly) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"small answers never release", {Begin(0), End(kLarge - 1, 0), Begin(0), End(0, 0)}},
      {"a large answer alone releases at its end",
       {Begin(0), End(kLarge, 1), Begin(1), End(10, 1)}},
      {"the last request of a burst releases, however small its answer",
       {Begin(0), Begin(0), Begin(0), End(kLarge, 0), End(kLarge, 0), End(10, 1)}},
      {"under steady load a large answer releases once per interval",
       {Begin(0), Begin(0), End(kLarge, 0), Begin(0), Wait(999ms), End(kLarge, 0), Begin(0),
        Wait(1ms), End(kLarge, 1), Begin(1), End(kLarge, 1), End(10, 2)}},
      {"a release while requests still run leaves one for the burst's end",
       {Begin(0), Begin(0), Wait(2s), End(kLarge, 1), End(10, 2), Begin(2), End(10, 2)}},
      {"a burst's end that released waits for the next large answer",
       {Begin(0), End(kLarge, 1), Begin(1), Wait(2s), End(10, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Releaser::Clock::time_point now{};
    int releases = 0;
    Releaser r({.large_answer = kLarge,
                .interval = 1s,
                .release = [&] { ++releases; },
                .now = [&] { return now; }});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.kind) {
        case Step::kBegin:
          r.Begin();
          break;
        case Step::kEnd:
          r.End(s.bytes);
          break;
        case Step::kWait:
          now += s.wait;
          continue;
      }
      EXPECT_EQ(releases, s.releases) << "after step " << i;
    }
  }
}

TEST(Releaser, RequestsEndingTogetherReleaseOnce) {
  std::atomic<int> releases = 0;
  Releaser r({.large_answer = kLarge, .interval = 1h, .release = [&] { ++releases; }});
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    std::barrier started(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        r.Begin();
        started.arrive_and_wait();
        r.End(kLarge);
      });
    }
    threads.clear();
    EXPECT_EQ(releases.load(), round + 1);
  }
}

// The sanitizers bring allocators of their own, which this does not reach.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_OWN_ALLOCATOR 1
#endif
#endif

#ifndef QB_OWN_ALLOCATOR

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// What threads that are still alive freed, each in an arena of its own,
// stays with the process until it is released: records of a few hundred
// bytes, as a page's rows are, below something the thread still holds.
TEST(ReleaseFree, GivesBackWhatLiveThreadsFreed) {
  constexpr int kThreads = 8;
  constexpr std::size_t kRecords = 20'000;  // about 12 MiB a thread
  const long before = ResidentKiB();
  std::barrier freed(kThreads + 1);
  std::barrier released(kThreads + 1);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::string survivor;
      {
        std::vector<std::string> rows;
        for (std::size_t i = 0; i < kRecords; ++i) rows.emplace_back(400 + i % 400, 'x');
        // Something the thread keeps, allocated after the rows: what they
        // leave free lies below it, not at the end of the arena.
        survivor.assign(1000, 'y');
      }
      freed.arrive_and_wait();
      released.arrive_and_wait();
    });
  }
  freed.arrive_and_wait();
  const long kept = ResidentKiB();
  ReleaseFree();
  const long after = ResidentKiB();
  released.arrive_and_wait();
  ASSERT_GT(kept - before, 32 * 1024) << "the fixture no longer keeps memory in its arenas";
  EXPECT_LT(after - before, 16 * 1024) << "kept " << kept - before << " KiB";
}

#endif

}  // namespace
}  // namespace heap
