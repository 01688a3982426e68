// EventLoop: serves connections from one epoll set on a thread of its own.
//
// A connection in the set is its socket, a small buffer while a request is
// arriving, and a place in one of the deadline lists; it has no thread. The
// loop reads, parses, routes and writes the answers it produces itself (see
// Connection::Advance); a request that needs a handler leaves the set for a
// thread of the ThreadCache, and comes back when its answer is complete.
//
// Each kind of wait (request, idle, answer, lingering close) has a fixed
// length, so the connections waiting in one kind are in the order of their
// deadlines: a list per kind finds the next deadline at its head, and moving
// a connection costs no search.
//
// Thread safety: Add and the destructor may be called from any thread (the
// destructor not from a handler); everything else runs on the loop's thread.
#pragma once

#include <functional>
#include <memory>

#include "lib/http/server.h"

namespace http::detail {

class ThreadCache;

class EventLoop {
 public:
  // `release` closes and forgets a connection's socket once it has ended;
  // it may run on the loop's thread or, for a socket the loop could not
  // take, on Add's. `options` and `workers` must outlive the loop.
  EventLoop(const ServerOptions& options, ThreadCache& workers, std::function<void(int)> release);
  // Stops the loop and waits for its thread. Connections still open are
  // released; none may be on a handler's thread any more.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Hands the loop a newly accepted, non-blocking socket.
  void Add(int fd);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace http::detail
