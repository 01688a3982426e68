// Releaser: hands the memory that large requests leave free back to the
// operating system once they are done.
//
// The allocator keeps what a thread frees in that thread's arena for its next
// allocations, so a burst of requests that each build tens of megabytes on
// threads of their own leaves the process at its peak long after the burst.
// Releasing costs a walk over every arena and later page faults, so it runs
// only after a large request, and then only when no request is in flight (the
// end of a burst) or at most once per interval while requests keep running;
// a burst that released while it ran releases at its end too.
//
// Begin and End may be called from any number of threads at once; every
// Begin is followed by one End on the same request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>

namespace heap {

// Gives the free memory of every arena back to the system.
void ReleaseFree();

class Releaser {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // An answer at least this long marks its request as large: the records
    // it was rendered from took several times as much while it ran.
    std::size_t large_answer = 256 * 1024;
    // While requests keep running, a release at most this often.
    Clock::duration interval = std::chrono::seconds(1);
    // What releases and what tells the time; for tests.
    std::function<void()> release = ReleaseFree;
    std::function<Clock::time_point()> now = Clock::now;
  };

  Releaser() : Releaser(Options{}) {}
  explicit Releaser(Options options);

  // A request starts.
  void Begin();
  // It ended, having answered `answer_bytes`.
  void End(std::size_t answer_bytes);

  // Begin when made, End with the bytes counted in `answer_bytes` when
  // destroyed, on every way out of a request.
  class Request {
   public:
    Request(Releaser& releaser, const std::size_t& answer_bytes)
        : releaser_(releaser), answer_bytes_(answer_bytes) {
      releaser_.Begin();
    }
    ~Request() { releaser_.End(answer_bytes_); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

   private:
    Releaser& releaser_;
    const std::size_t& answer_bytes_;
  };

 private:
  const Options options_;
  std::atomic<int> in_flight_{0};
  // A large request ended since the last release.
  std::atomic<bool> pending_{false};
  std::atomic<Clock::rep> last_release_;
};

}  // namespace heap
