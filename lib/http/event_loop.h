// EventLoop: serves connections from one epoll set on a thread of its own.
//
// A connection in the set is its socket, a small buffer while a request is
// arriving, and a place in one of the deadline lists; it has no thread. The
// loop reads, parses, routes and writes the answers it produces itself (see
// Connection::Advance); a request that needs a handler leaves the set for a
// thread of the ThreadCache, and comes back when that thread has taken it
// to its next wait. One that comes back idle waits for the loop's next
// wake-up (State::Return).
//
// A loop whose one connection is that request's runs the handler itself,
// as long as another loop is left to accept (Hooks::may_run_handler): the
// loop then holds up nothing, and the request is spared two hand-overs
// between threads, each a wake-up that may wait for a busy CPU.
//
// Each kind of wait (request, idle, answer, lingering close) has a fixed
// length, so the connections waiting in one kind are in the order of their
// deadlines: a list per kind finds the next deadline at its head, and moving
// a connection costs no search.
//
// The loops of a server share its listening socket: each one that is free
// takes one connection per readiness of the socket, so new connections
// spread over the loops that have time for them. A failed accept stops the
// loop's accepting until Accept is called again.
//
// Each loop owns the sockets of its connections and closes them itself, on
// its own thread: taking on or ending a connection touches nothing that
// another loop uses. Cut shuts them down from there too, so it never hits a
// descriptor that has been closed and reused.
//
// Thread safety: Add, Accept, Cut, AwaitNoConnections and the destructor may
// be called from any thread (AwaitNoConnections and the destructor not from
// a handler); everything else runs on the loop's thread.
#pragma once

#include <functional>
#include <memory>

#include "lib/base/fd.h"
#include "lib/http/server_options.h"

namespace http::detail {

class AnswerBudget;
class ThreadCache;

class EventLoop {
 public:
  struct Hooks {
    // Whether to take on a connection the loop accepted; false when the
    // server is closing (the loop then closes it).
    std::function<bool()> admit;
    // An accept failed with this errno value (not EAGAIN); the loop has
    // stopped accepting.
    std::function<void(int err)> accept_failed;
    // Whether the loop may run a handler on its own thread, and so accept
    // nothing until it returns; each true is followed by one call of
    // `ran_handler`. The server says no for the last loop that would be
    // left accepting.
    std::function<bool()> may_run_handler;
    std::function<void()> ran_handler;
  };

  // `options`, `workers` and `budget` (the room for the answers that its
  // connections hold) must outlive the loop. The hooks run on the loop's
  // thread.
  EventLoop(const ServerOptions& options, ThreadCache& workers, AnswerBudget& budget, Hooks hooks);
  // Stops the loop and waits for its thread. Connections still open are
  // closed; none may be on a handler's thread any more.
  ~EventLoop();

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Hands the loop a newly accepted, non-blocking socket, which it owns from
  // then on; false (and `fd` left as it is) while the loop runs a handler
  // on its own thread, as it would serve nothing else until that returns.
  bool Add(base::Fd& fd);
  // Accepts connections from the non-blocking `listen_fd`, which stays
  // open while the loop lives; after a failure, accepts again.
  void Accept(int listen_fd);
  // Shuts down (both ways) every connection of the loop, and every one it
  // takes on from then on. A running handler is not interrupted; its reads
  // and writes fail. Returns at once; the loop does it shortly.
  void Cut();
  // Waits until the loop holds no connection: every one has ended, a
  // running handler having returned first. Call it after Cut, once no more
  // connections are handed over.
  void AwaitNoConnections();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace http::detail
