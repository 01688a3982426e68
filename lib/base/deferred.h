// Deferred: work a thread puts off until it is about to wait.
//
//   base::Defer([db = std::move(db)]() mutable { db.Close(); });
//   ...
//   base::RunDeferred();   // by whatever blocks the thread next
//
// Some work costs less when it is done late: a database session ended just
// before the thread connects the next one costs the next page less than one
// ended a few tens of microseconds earlier. A thread holds at most one piece
// of such work. Defer runs the piece already held, then holds the new one;
// RunDeferred runs the held piece, if any. Everything that blocks a thread
// for longer than a moment (an event loop's wait, a parked thread, a wait
// for a socket) calls RunDeferred first, so that nothing put off waits on an
// idle thread. Work still held when its thread ends is destroyed with it,
// not run: whatever it owns is released by its own destructor.
#pragma once

#include <functional>
#include <utility>

namespace base {

namespace detail {
inline thread_local std::move_only_function<void()> deferred;
}  // namespace detail

// True when this thread holds put-off work.
inline bool HasDeferred() { return static_cast<bool>(detail::deferred); }

// Runs the work this thread holds, if any. The work may defer more, which
// is then held again.
inline void RunDeferred() {
  if (!detail::deferred) return;
  auto work = std::exchange(detail::deferred, nullptr);
  work();
}

// Puts `work` off until this thread next calls RunDeferred; the work held
// before runs first.
inline void Defer(std::move_only_function<void()> work) {
  RunDeferred();
  detail::deferred = std::move(work);
}

}  // namespace base
