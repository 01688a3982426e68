#include "lib/http/thread_cache.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <vector>

#include "lib/base/deferred.h"

namespace http::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The kernel's futex calls work on the int that the atomic holds.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Sleeps while `word` holds `expected`, at most `timeout` when one is
// given. It may also return on a signal or for nothing, so callers look at
// the word again.
void FutexWait(std::atomic<int>& word, int expected, const timespec* timeout) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
            nullptr, 0);
}

void FutexWake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

timespec ToTimespec(Clock::duration d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {.tv_sec = static_cast<time_t>(seconds.count()),
          .tv_nsec = static_cast<long>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds).count())};
}

// The hand-over point of one thread. A thread parks by putting its slot on
// the list; exactly one of Run and Stop takes it off the list and then
// hands it a task or the order to end, so a slot on the list always belongs
// to a thread that waits. The hand-over costs a system call only when the
// thread has gone to sleep already.
struct Slot {
  enum State : int { kWaiting, kSleeping, kHanded, kStopped };

  std::atomic<int> state = kWaiting;
  ThreadCache::Task task;  // set before the state becomes kHanded

  void Hand(int what) {
    if (state.exchange(what, std::memory_order_release) == kSleeping) FutexWake(state);
  }

  // Waits until something is handed over or `deadline` passes (none when
  // null); returns the state then.
  int Await(const Clock::time_point* deadline) {
    int now = kWaiting;
    if (!state.compare_exchange_strong(now, kSleeping, std::memory_order_acquire)) return now;
    while ((now = state.load(std::memory_order_acquire)) == kSleeping) {
      if (deadline == nullptr) {
        FutexWait(state, kSleeping, nullptr);
        continue;
      }
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      const timespec timeout = ToTimespec(left);
      FutexWait(state, kSleeping, &timeout);
    }
    return now;
  }
};

}  // namespace

struct ThreadCache::Shared {
  explicit Shared(ThreadCacheOptions o) : options(o) {}

  const ThreadCacheOptions options;
  mutable std::mutex mu;
  std::condition_variable ended;  // `threads` went down
  // Most recently parked last: Run takes that one, whose stack is the
  // likeliest still to be in the caches, and the surplus times out.
  std::vector<std::shared_ptr<Slot>> parked;
  std::size_t threads = 0;
  bool stopped = false;

  // Runs tasks until no next one comes, then ends the thread.
  void Work(Task task) {
    const auto self = std::make_shared<Slot>();
    while (task) {
      task();
      task = nullptr;  // what it holds goes before the thread parks
      base::RunDeferred();
      task = Park(*self, self);
    }
    std::lock_guard lock(mu);
    --threads;
    ended.notify_all();
  }

  // Waits on `slot` for the next task; null when the thread is to end.
  Task Park(Slot& slot, const std::shared_ptr<Slot>& self) {
    slot.state.store(Slot::kWaiting, std::memory_order_relaxed);
    {
      std::lock_guard lock(mu);
      if (stopped || parked.size() >= options.max_parked || options.park_time.count() <= 0)
        return nullptr;
      parked.push_back(self);
    }
    const Clock::time_point deadline = Clock::now() + options.park_time;
    int handed = slot.Await(&deadline);
    if (handed == Slot::kSleeping) {  // the park time has passed
      {
        std::lock_guard lock(mu);
        if (const auto at = std::find(parked.begin(), parked.end(), self); at != parked.end()) {
          parked.erase(at);
          return nullptr;
        }
      }
      // Run or Stop has just taken the slot off the list.
      handed = slot.Await(nullptr);
    }
    if (handed == Slot::kStopped) return nullptr;
    return std::move(slot.task);
  }
};

namespace {

struct ThreadStart {
  std::shared_ptr<ThreadCache::Shared> shared;
  ThreadCache::Task task;
};

void* ThreadMain(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  // The thread keeps the shared state alive until it has let go of its lock.
  const std::shared_ptr<ThreadCache::Shared> shared = std::move(start->shared);
  ThreadCache::Task task = std::move(start->task);
  start.reset();
  shared->Work(std::move(task));
  return nullptr;
}

}  // namespace

ThreadCache::ThreadCache(ThreadCacheOptions options) : shared_(std::make_shared<Shared>(options)) {}

ThreadCache::~ThreadCache() {
  Stop();
  std::unique_lock lock(shared_->mu);
  shared_->ended.wait(lock, [&] { return shared_->threads == 0; });
}

int ThreadCache::Run(Task task) {
  Shared& s = *shared_;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(s.mu);
    if (s.parked.empty()) {
      ++s.threads;
    } else {
      slot = std::move(s.parked.back());
      s.parked.pop_back();
    }
  }
  if (slot) {
    slot->task = std::move(task);
    slot->Hand(Slot::kHanded);
    return 0;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(PTHREAD_STACK_MIN, s.options.stack_bytes));
  auto* start = new ThreadStart{shared_, std::move(task)};
  pthread_t thread;
  const int err = ::pthread_create(&thread, &attr, &ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete start;
    std::lock_guard lock(s.mu);
    --s.threads;
    s.ended.notify_all();
  }
  return err;
}

void ThreadCache::Stop() {
  std::vector<std::shared_ptr<Slot>> parked;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopped = true;
    parked.swap(shared_->parked);
  }
  for (const auto& slot : parked) slot->Hand(Slot::kStopped);
}

std::size_t ThreadCache::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

std::size_t ThreadCache::parked() const {
  std::lock_guard lock(shared_->mu);
  return shared_->parked.size();
}

}  // namespace http::detail
