#include "lib/http/thread_cache.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace http::detail {
namespace {

// The hand-over point of one thread. A thread parks by putting its slot on
// the list; Run takes a slot off the list before it hands a task to it, so
// a slot on the list always belongs to a thread that waits for a task.
struct Slot {
  std::mutex mu;
  std::condition_variable wake;
  ThreadCache::Task task;
  bool stop = false;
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
      task = Park(self);
    }
    std::lock_guard lock(mu);
    --threads;
    ended.notify_all();
  }

  // Waits on `self` for the next task; null when the thread is to end.
  Task Park(const std::shared_ptr<Slot>& self) {
    {
      std::lock_guard lock(mu);
      if (stopped || parked.size() >= options.max_parked || options.park_time.count() <= 0)
        return nullptr;
      parked.push_back(self);
    }
    std::unique_lock slot(self->mu);
    const auto handed = [&] { return self->task || self->stop; };
    if (!self->wake.wait_for(slot, options.park_time, handed)) {
      slot.unlock();
      {
        std::lock_guard lock(mu);
        if (const auto at = std::find(parked.begin(), parked.end(), self); at != parked.end()) {
          parked.erase(at);
          return nullptr;
        }
      }
      // Run or Stop has just taken the slot off the list and is about to
      // hand it something.
      slot.lock();
      self->wake.wait(slot, handed);
    }
    return std::move(self->task);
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
    {
      std::lock_guard lock(slot->mu);
      slot->task = std::move(task);
    }
    slot->wake.notify_one();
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
  for (const auto& slot : parked) {
    {
      std::lock_guard lock(slot->mu);
      slot->stop = true;
    }
    slot->wake.notify_one();
  }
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
