#include "lib/http/event_loop.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/deferred.h"
#include "lib/base/fd.h"
#include "lib/http/connection.h"
#include "lib/http/socket.h"
#include "lib/http/thread_cache.h"
#include "lib/log/log.h"

namespace http::detail {
namespace {

using Timer = Connection::Timer;
constexpr std::size_t kTimers = 5;  // the kinds of Connection::Timer
// The shortest idle time-out for which a connection back from its handler
// waits for the loop's next wake-up (see State::Return); with a shorter
// one the loop is woken at once, so that its sleep is never that short.
constexpr std::chrono::milliseconds kShortestQuietReturn{100};
// How long a loop with put-off work (base::Defer) waits for events before it
// runs that work and sleeps on: about the time a client takes to send its
// next request once it has the answer, with room to spare.
constexpr int kDeferredWaitMs = 1;

// A connection as the loop holds it.
struct Entry {
  Entry(base::Fd fd, const ServerOptions& options, AnswerBudget& budget, Clock::time_point now)
      : socket(std::move(fd)), conn(socket.get(), options, budget, now) {}

  base::Fd socket;  // closed when the connection ends
  Connection conn;
  // Its place in the loop's list of connections (State::open, then ended).
  std::list<Entry>::iterator self;
  // Its place in the list of its deadline's kind.
  Entry* prev = nullptr;
  Entry* next = nullptr;
  Timer listed = Timer::kNone;
  Clock::time_point deadline;
  bool on_worker = false;  // its handler runs: the loop leaves it alone
  bool ended = false;      // released; freed once the current events are handled
  // Under the loop's lock, while on a worker: handed back, and whether the
  // loop has had an event for it meanwhile.
  bool back = false;
  bool missed = false;
};

// Connections waiting on one kind of deadline, earliest first.
struct TimerList {
  Entry* head = nullptr;
  Entry* tail = nullptr;

  void Push(Entry* e) {
    e->prev = tail;
    e->next = nullptr;
    (tail ? tail->next : head) = e;
    tail = e;
  }
  void Remove(Entry* e) {
    (e->prev ? e->prev->next : head) = e->next;
    (e->next ? e->next->prev : tail) = e->prev;
    e->prev = e->next = nullptr;
  }
};

}  // namespace

struct EventLoop::State {
  State(const ServerOptions& o, ThreadCache& w, AnswerBudget& b, Hooks h)
      : options(o),
        quiet_returns(o.idle_timeout >= kShortestQuietReturn),
        workers(w),
        budget(b),
        hooks(std::move(h)) {}

  const ServerOptions& options;
  // Whether an idle connection back from its handler may wait for the
  // loop's next wake-up (Return).
  const bool quiet_returns;
  ThreadCache& workers;
  AnswerBudget& budget;
  const Hooks hooks;
  base::Fd epoll_fd;
  base::Fd wake_fd;
  std::thread thread;

  // Handed over by other threads; the wake-up is written under the lock,
  // so the loop outlives every write to wake_fd.
  std::mutex mu;
  std::vector<int> added;
  std::vector<Entry*> returned;  // back from their handlers
  int accept_from = -1;          // a listening socket to accept from
  bool woken = false;
  bool hurry = false;   // closing: every connection back is seen at once
  int running_fd = -1;  // the socket whose handler runs on the loop's thread
  bool stop = false;
  bool cut_asked = false;
  bool report_empty_asked = false;
  // Told once the loop holds no connection, after AwaitNoConnections asked.
  std::condition_variable emptied;
  bool empty = false;

  // Set with `returned`, so that the loop looks at it on every wake-up.
  std::atomic<bool> any_returned{false};

  // The loop thread's own.
  std::array<TimerList, kTimers> timers;
  std::size_t on_workers = 0;  // connections whose handler runs
  Entry* run_here = nullptr;   // its handler to run on this thread (RunHere)
  // TakeReturned's, between its lock and its steps: each connection, and
  // whether the loop missed an event of it.
  std::vector<std::pair<Entry*, bool>> taken;
  // The loop's connections: those not yet ended, and those ended during the
  // current events, freed once they are handled.
  std::list<Entry> open;
  std::list<Entry> ended;
  bool cut = false;           // every connection is shut down as it comes
  bool report_empty = false;  // AwaitNoConnections waits
  int listen_fd = -1;
  bool accepting = false;
  char listen_mark = 0;  // the listening socket's epoll data

  void Post(auto&& put) {
    std::lock_guard lock(mu);
    put();
    Wake();
  }

  // Under the lock: wakes the loop, unless a wake-up is already on its way.
  void Wake() {
    if (!std::exchange(woken, true)) {
      const std::uint64_t one = 1;
      (void)!::write(wake_fd.get(), &one, sizeof one);
    }
  }

  void Run() {
    std::array<epoll_event, 256> events;
    for (;;) {
      const int n = Wait(events.data(), int(events.size()));
      if (n < 0 && errno != EINTR) {
        logging::Line(fmt::format("http: epoll_wait: {}", ErrnoText(errno)));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (any_returned.load(std::memory_order_acquire)) TakeReturned();
      for (int i = 0; i < n; ++i) {
        void* const data = events[i].data.ptr;
        auto* e = static_cast<Entry*>(data);
        if (data == &listen_mark) {
          AcceptOne();
        } else if (e == nullptr) {
          if (!TakeHandedOver()) return;
        } else if (!e->ended && (!e->on_worker || Reclaim(e))) {
          if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) e->conn.Readable();
          Step(e);
        }
      }
      Expire(Clock::now());
      RunHere();
      ended.clear();
      if (report_empty && open.empty()) {
        report_empty = false;
        std::lock_guard lock(mu);
        empty = true;
        emptied.notify_all();
      }
    }
  }

  // Takes what other threads handed over; false when the loop is to stop.
  bool TakeHandedOver() {
    std::uint64_t count;
    (void)!::read(wake_fd.get(), &count, sizeof count);
    std::vector<int> fds;
    int accept_fd;
    bool cut_now;
    {
      std::lock_guard lock(mu);
      woken = false;
      fds.swap(added);
      accept_fd = std::exchange(accept_from, -1);
      cut_now = std::exchange(cut_asked, false);
      report_empty = report_empty || std::exchange(report_empty_asked, false);
      if (stop) return false;
    }
    if (cut_now && !cut) {
      cut = true;
      for (Entry& e : open) ::shutdown(e.conn.fd(), SHUT_RDWR);
    }
    for (const int fd : fds) Register(base::Fd(fd));
    TakeReturned();
    if (accept_fd >= 0 && !accepting) {
      listen_fd = accept_fd;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = &listen_mark;
      if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, listen_fd, &ev) == 0) {
        accepting = true;
      } else {
        hooks.accept_failed(errno);
      }
    }
    return true;
  }

  // Hands a connection back from its handler's thread, which has taken it
  // on to its next wait (`wait`).
  //
  // A connection that now waits for its next request, as a kept-alive one
  // does after each answer, is listed without waking the loop: the next
  // request's readiness wakes the loop and it takes the connection back
  // first, and while handlers run the loop sleeps no longer than the idle
  // time-out (Timeout), so the idle deadline is still kept. An event the
  // loop had for the connection while its handler ran, a wait of any other
  // kind (the rest of an answer to write, a close, a request under way), or
  // a server that is closing wakes the loop at once.
  void Return(Entry* e, Connection::Wait wait) {
    std::lock_guard lock(mu);
    returned.push_back(e);
    e->back = true;
    any_returned.store(true, std::memory_order_release);
    const bool quiet = quiet_returns && wait == Connection::Wait::kRead &&
                       e->conn.timer() == Timer::kIdle && !e->missed && !hurry;
    if (!quiet) Wake();
  }

  // Takes back the connections whose handlers have returned.
  void TakeReturned() {
    {
      std::lock_guard lock(mu);
      any_returned.store(false, std::memory_order_relaxed);
      for (Entry* e : returned) {
        taken.emplace_back(e, std::exchange(e->missed, false));
        e->back = false;
      }
      returned.clear();
    }
    for (const auto& [e, missed] : taken) {
      --on_workers;
      TakeBack(e, missed);
    }
    taken.clear();
  }

  // A connection is the loop's again after its handler ran, on a thread of
  // the cache or on the loop's own: an event that the loop `missed` for it
  // meanwhile counts now, and it takes one more step, as the handler's
  // thread took its last before what has happened since (that event, room
  // in the socket for the answer it holds).
  void TakeBack(Entry* e, bool missed) {
    e->on_worker = false;
    if (missed) e->conn.Readable();
    Step(e);
  }

  // For an event of a connection on a handler's thread: true when it has
  // come back meanwhile (and is now the loop's again), else the event is
  // kept for when it does.
  bool Reclaim(Entry* e) {
    {
      std::lock_guard lock(mu);
      if (!e->back) {
        e->missed = true;
        return false;
      }
    }
    TakeReturned();
    return !e->ended && !e->on_worker;
  }

  // One connection per readiness: a loop that is busy leaves the next one
  // to a loop that waits.
  void AcceptOne() {
    base::Fd fd;
    do {
      fd = base::Fd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    if (fd.valid()) {
      if (hooks.admit()) Register(std::move(fd));
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    const int err = errno;
    ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, listen_fd, nullptr);
    accepting = false;
    hooks.accept_failed(err);
  }

  void Register(base::Fd fd) {
    Entry* const e = &open.emplace_front(std::move(fd), options, budget, Clock::now());
    e->self = open.begin();
    const int raw = e->conn.fd();
    if (cut) ::shutdown(raw, SHUT_RDWR);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = e;
    if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, raw, &ev) != 0) {
      logging::Line(fmt::format("http: epoll_ctl: {}", ErrnoText(errno)));
      End(e);
      return;
    }
    // The registration reports the socket's readiness as its first event.
    e->conn.AwaitReadiness();
    Step(e);
  }

  void Step(Entry* e) { Apply(e, e->conn.Advance()); }

  // Acts on what the connection waits for now.
  void Apply(Entry* e, Connection::Wait wait) {
    switch (wait) {
      case Connection::Wait::kClosed:
        End(e);
        return;
      case Connection::Wait::kHandler:
        Unlist(e);
        e->on_worker = true;
        // The loop's only connection: once the loop has handled the rest
        // of its events, it may run the handler itself.
        if (open.size() == 1 && run_here == nullptr) {
          run_here = e;
          return;
        }
        HandOver(e);
        return;
      case Connection::Wait::kRead:
      case Connection::Wait::kWrite:
        List(e, e->conn.timer(), e->conn.deadline());
        return;
    }
  }

  // Runs the handler of the connection at hand, and of the requests
  // pipelined behind, to the connection's next wait.
  static Connection::Wait RunHandlers(Connection& conn) {
    Connection::Wait next;
    do {
      conn.RunHandler();
      next = conn.Advance();
    } while (next == Connection::Wait::kHandler);
    return next;
  }

  // Runs on the loop's own thread the handler that Apply kept for it, if
  // the loop still has no other connection, none handed to it and another
  // loop left to accept; else hands it over.
  void RunHere() {
    Entry* const e = std::exchange(run_here, nullptr);
    if (e == nullptr) return;
    const bool turn = open.size() == 1 && hooks.may_run_handler();
    bool here = false;
    if (turn) {
      std::lock_guard lock(mu);
      here = added.empty() && !hurry;
      if (here) running_fd = e->conn.fd();
    }
    if (!here) {
      if (turn) hooks.ran_handler();
      HandOver(e);
      return;
    }
    RunHandlers(e->conn);
    bool missed;
    {
      std::lock_guard lock(mu);
      running_fd = -1;
      missed = std::exchange(e->missed, false);
    }
    hooks.ran_handler();
    TakeBack(e, missed);
  }

  // Hands the connection to a thread of the cache, for its handler.
  void HandOver(Entry* e) {
    ++on_workers;
    // The handler's thread also takes the connection to its next wait,
    // and runs the handlers of requests pipelined behind this one.
    if (const int err = workers.Run([this, e] { Return(e, RunHandlers(e->conn)); }); err != 0) {
      logging::Line(fmt::format("http: cannot start a handler thread: {}", ErrnoText(err)));
      e->on_worker = false;
      --on_workers;
      End(e);
    }
  }

  // Closes the connection's socket at once; the entry itself goes once the
  // current events are handled.
  void End(Entry* e) {
    Unlist(e);
    e->ended = true;
    e->socket.Close();
    ended.splice(ended.end(), open, e->self);
  }

  void List(Entry* e, Timer timer, Clock::time_point deadline) {
    if (e->listed == timer && e->deadline == deadline) return;
    Unlist(e);
    e->listed = timer;
    e->deadline = deadline;
    if (timer != Timer::kNone) timers[std::size_t(timer)].Push(e);
  }

  void Unlist(Entry* e) {
    if (e->listed != Timer::kNone) timers[std::size_t(e->listed)].Remove(e);
    e->listed = Timer::kNone;
  }

  // Tells the connections whose deadline has passed.
  void Expire(Clock::time_point now) {
    for (TimerList& list : timers) {
      while (Entry* e = list.head) {
        if (e->deadline > now) break;
        Unlist(e);
        Apply(e, e->conn.Expire());
      }
    }
  }

  // Waits for events until the next deadline. Work this thread put off
  // (base::Defer) runs once a wait of up to kDeferredWaitMs has brought
  // nothing: a request that is on its way finds it still held.
  int Wait(epoll_event* events, int size) {
    int timeout = Timeout();
    if (timeout != 0 && base::HasDeferred()) {
      const int first = timeout < 0 ? kDeferredWaitMs : std::min(timeout, kDeferredWaitMs);
      const int n = ::epoll_wait(epoll_fd.get(), events, size, first);
      if (n != 0) return n;
      base::RunDeferred();
      timeout = Timeout();
    }
    return ::epoll_wait(epoll_fd.get(), events, size, timeout);
  }

  // Milliseconds until the next deadline, -1 for none. While handlers run,
  // the loop wakes within the idle time-out, to list the connections that
  // came back without waking it.
  int Timeout() const {
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> next;
    if (on_workers > 0 && quiet_returns) next = now + options.idle_timeout;
    for (const TimerList& list : timers) {
      if (list.head != nullptr && (!next || list.head->deadline < *next))
        next = list.head->deadline;
    }
    if (!next) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return int(std::clamp<long long>(left.count(), 0, 1 << 30));
  }
};

EventLoop::EventLoop(const ServerOptions& options, ThreadCache& workers, AnswerBudget& budget,
                     Hooks hooks)
    : state_(std::make_unique<State>(options, workers, budget, std::move(hooks))) {
  State& s = *state_;
  // A throw leaves either descriptor to state_, which closes it.
  s.epoll_fd = base::Fd(::epoll_create1(EPOLL_CLOEXEC));
  s.wake_fd = base::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s.epoll_fd.valid() || !s.wake_fd.valid()) {
    const int err = errno;
    throw std::runtime_error("http: cannot start an event loop: " + ErrnoText(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(s.epoll_fd.get(), EPOLL_CTL_ADD, s.wake_fd.get(), &ev);
  s.thread = std::thread([&s] { s.Run(); });
}

EventLoop::~EventLoop() {
  State& s = *state_;
  s.Post([&] { s.stop = s.hurry = true; });
  s.thread.join();
  for (const int fd : s.added) ::close(fd);
}

bool EventLoop::Add(base::Fd& fd) {
  State& s = *state_;
  bool taken = false;
  s.Post([&] {
    if (s.running_fd < 0) {
      s.added.push_back(fd.Release());
      taken = true;
    }
  });
  return taken;
}

void EventLoop::Accept(int listen_fd) {
  state_->Post([&] { state_->accept_from = listen_fd; });
}

void EventLoop::Cut() {
  State& s = *state_;
  s.Post([&] {
    s.cut_asked = s.hurry = true;
    // The socket of a handler that runs on the loop's thread stays open
    // until that handler returns, so it is shut down from here.
    if (s.running_fd >= 0) ::shutdown(s.running_fd, SHUT_RDWR);
  });
}

void EventLoop::AwaitNoConnections() {
  State& s = *state_;
  s.Post([&] { s.report_empty_asked = s.hurry = true; });
  std::unique_lock lock(s.mu);
  s.emptied.wait(lock, [&] { return s.empty; });
}

}  // namespace http::detail
