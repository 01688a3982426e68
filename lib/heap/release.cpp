#include "lib/heap/release.h"

#include <malloc.h>

#include <utility>

namespace heap {

void ReleaseFree() { malloc_trim(0); }

Releaser::Releaser(Options options)
    : options_(std::move(options)), last_release_(options_.now().time_since_epoch().count()) {}

void Releaser::Begin() { in_flight_.fetch_add(1, std::memory_order_relaxed); }

void Releaser::End(std::size_t answer_bytes) {
  if (answer_bytes >= options_.large_answer) pending_.store(true, std::memory_order_relaxed);
  const int left = in_flight_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (!pending_.load(std::memory_order_relaxed)) return;
  const Clock::rep now = options_.now().time_since_epoch().count();
  if (left > 0) {
    // While requests keep running, at most once per interval. The release
    // stays pending: the requests still running hold what they built, and
    // may end with short answers (a client that left) that mark nothing.
    Clock::rep last = last_release_.load(std::memory_order_relaxed);
    if (now - last < options_.interval.count()) return;
    // One of the requests that end together releases.
    if (!last_release_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    options_.release();
    return;
  }
  if (!pending_.exchange(false, std::memory_order_acq_rel)) return;
  last_release_.store(now, std::memory_order_relaxed);
  options_.release();
}

}  // namespace heap
