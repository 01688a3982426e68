// ThreadCache: runs each task on a thread of its own, and keeps threads
// whose task has ended parked for a while, so that the next task starts on
// one of them instead of on a new thread.
//
//   ThreadCache threads({.stack_bytes = 512 * 1024, .max_parked = 128,
//                        .park_time = std::chrono::seconds(5)});
//   if (int err = threads.Run([fd] { Serve(fd); }); err != 0) ...;
//
// A thread runs one task at a time: Run hands a task only to a thread that
// is parked, or starts a new one, so the number of threads is not bounded.
// At most `max_parked` threads wait at once; a parked thread that gets no
// task within `park_time` ends. Starting a thread costs the kernel a clone
// and a stack mapping and ending it a stack release; a parked thread costs
// the stack pages it has touched, and nothing else.
//
// Thread safety: every call may come from any thread, also from a task.
// The destructor must not run on one of the cache's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace http::detail {

struct ThreadCacheOptions {
  std::size_t stack_bytes = 512 * 1024;
  std::size_t max_parked = 128;
  // 0: every thread ends with its task.
  std::chrono::milliseconds park_time{5'000};
};

class ThreadCache {
 public:
  // Must not throw: an exception that escapes it ends the process.
  using Task = std::function<void()>;

  explicit ThreadCache(ThreadCacheOptions options);
  // Stop(), then waits until every thread has ended (running tasks first
  // return).
  ~ThreadCache();

  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

  // Runs `task` on a parked thread, or on a new one when none is parked.
  // Returns 0, or the error number of the failed thread creation; the task
  // then has not run and is destroyed.
  int Run(Task task);

  // Ends the parked threads, and from now on every thread ends with its
  // task. Run still works, on new threads. Idempotent.
  void Stop();

  // Threads that exist, and those of them that are parked.
  std::size_t threads() const;
  std::size_t parked() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace http::detail
