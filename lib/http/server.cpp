#include "lib/http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/system_error.h"
#include "lib/http/event_loop.h"
#include "lib/http/held_answer.h"
#include "lib/http/socket.h"
#include "lib/http/thread_cache.h"
#include "lib/log/log.h"

namespace http {

struct Server::State {
  explicit State(ServerOptions o) : options(std::move(o)), budget(options) {}

  const ServerOptions options;
  // The room for the answers that the connections hold.
  detail::AnswerBudget budget;
  std::mutex mu;
  std::condition_variable changed;
  base::Fd listen_fd;
  std::string address;  // of the listening socket, for failure texts
  int port = 0;
  // The listening socket once Serve has returned: the loops may still
  // look at it, so it is closed when they have ended.
  base::Fd served_fd;
  // Set under mu; read without it where connections are taken on.
  std::atomic<bool> closed{false};
  bool serving = false;
  std::atomic<std::uint64_t> accepted{0};  // connections taken on so far
  int accept_error = 0;                    // the last failure a loop reported
  // Loops that run no handler on their own thread. One is always left, so
  // that new connections are taken on while the others' handlers run.
  std::atomic<std::size_t> loops_free{0};

  // Whether to take on an accepted connection: not once the server closes.
  // The loops own their connections' sockets, so taking one on and ending
  // it share no lock between them.
  bool Admit() {
    if (closed.load(std::memory_order_acquire)) return false;
    accepted.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  bool MayRunHandler() {
    std::size_t free = loops_free.load(std::memory_order_relaxed);
    while (free > 1) {
      if (loops_free.compare_exchange_weak(free, free - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  void AcceptFailed(int err) {
    std::lock_guard lock(mu);
    accept_error = err;
    changed.notify_all();
  }
};

namespace {

constexpr int kBacklog = 4096;

// Accept failures after which accepting may well succeed again.
bool IsTransient(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EPERM:
    // Network errors that Linux passes on from the pending connection.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// "5ms", "1s", as the retry log line shows a delay.
std::string FormatDelay(std::chrono::milliseconds d) {
  if (d.count() < 1000) return fmt::format("{}ms", d.count());
  return fmt::format("{:g}s", static_cast<double>(d.count()) / 1000);
}

std::size_t LoopCount(std::size_t wanted) {
  if (wanted > 0) return wanted;
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    if (const int n = CPU_COUNT(&cpus); n > 0) return std::size_t(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Server::Server(ServerOptions options)
    : state_(std::make_shared<State>(std::move(options))),
      threads_(std::make_unique<detail::ThreadCache>(detail::ThreadCacheOptions{
          .stack_bytes = state_->options.thread_stack_bytes,
          .max_parked = state_->options.max_parked_threads,
          .park_time = state_->options.thread_park_time,
      })) {}

Server::~Server() {
  Close();
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return !state_->serving; });
  lock.unlock();
  // Serve has returned: nothing hands the loops new connections any more.
  for (const auto& loop : loops_) loop->AwaitNoConnections();
  loops_.clear();
  threads_.reset();  // waits for the parked threads
  state_->listen_fd.Close();
  state_->served_fd.Close();
}

base::Result<> Server::Listen() {
  const std::string& address = state_->options.address;
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail(fmt::format("listen tcp: address {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int err =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      err != 0) {
    return base::Fail(fmt::format("listen tcp: lookup {}: {}", host, base::ResolverErrorText(err)));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const std::string shown =
      host.empty() ? ":" + port : detail::FormatAddress(found->ai_addr, found->ai_addrlen);
  auto fail = [&](std::string_view call, int err) {
    return base::Fail(fmt::format("listen tcp {}: {}: {}", shown, call, detail::ErrnoText(err)));
  };

  base::Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("socket", errno);
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Answers may go out in several writes, which must not wait for the
  // client's ACKs; accepted sockets inherit the option, so it is set once.
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (const int unsent = int(std::min<std::size_t>(state_->options.socket_unsent_bytes, INT_MAX));
      unsent > 0) {
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  }
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return fail("bind", errno);
  if (::listen(fd.get(), kBacklog) != 0) return fail("listen", errno);

  const std::string local = detail::LocalAddress(fd.get());
  std::lock_guard lock(state_->mu);
  state_->listen_fd = std::move(fd);
  state_->address = local;
  state_->port = std::atoi(local.substr(local.rfind(':') + 1).c_str());
  return {};
}

base::Result<> Server::StartLoops() {
  const std::shared_ptr<State> s = state_;
  try {
    for (std::size_t i = LoopCount(s->options.loop_threads); i > 0; --i) {
      loops_.push_back(std::make_unique<detail::EventLoop>(
          s->options, *threads_, s->budget,
          detail::EventLoop::Hooks{
              .admit = [s] { return s->Admit(); },
              .accept_failed = [s](int err) { s->AcceptFailed(err); },
              .may_run_handler = [s] { return s->MayRunHandler(); },
              .ran_handler = [s] { s->loops_free.fetch_add(1, std::memory_order_relaxed); },
          }));
    }
  } catch (const std::exception& e) {
    loops_.clear();
    return base::Fail(e.what());
  }
  s->loops_free = loops_.size();
  return {};
}

int Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

base::Result<> Server::Serve() {
  const std::shared_ptr<State> s = state_;
  int listen_fd;
  {
    std::lock_guard lock(s->mu);
    if (s->closed) return base::Fail("http: server stopped by Close");
    if (!s->listen_fd.valid()) return base::Fail("http: Serve needs a successful Listen first");
    // The loops are ready before the first accept; Close cuts them from
    // then on.
    if (loops_.empty()) {
      if (auto started = StartLoops(); !started) return started;
    }
    s->serving = true;
    listen_fd = s->listen_fd.get();
  }
  // The loops accept; this thread steps in when accepting fails. It then
  // retries itself after the back-off delay while the loops wait, and lets
  // them accept again once a retry succeeds or finds nothing pending.
  ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  for (const auto& loop : loops_) loop->Accept(listen_fd);
  base::Result<> result = base::Fail("http: server stopped by Close");
  std::chrono::milliseconds delay{0};
  std::uint64_t accepted_before = 0;
  std::size_t next_loop = 0;
  std::unique_lock lock(s->mu);
  for (bool failed = false; !failed;) {
    s->changed.wait(lock, [&] { return s->closed.load() || s->accept_error != 0; });
    if (s->closed) break;
    int err = std::exchange(s->accept_error, 0);
    if (s->accepted != accepted_before) delay = {};  // a successful accept resets it
    for (;;) {
      if (!IsTransient(err)) {
        result = base::Fail(
            fmt::format("accept tcp {}: accept4: {}", s->address, detail::ErrnoText(err)));
        failed = true;
        break;
      }
      delay = delay.count() == 0 ? s->options.accept_backoff_start
                                 : std::min(delay * 2, s->options.accept_backoff_max);
      logging::Line(
          fmt::format("http: accepting failed: accept tcp {}: accept4: {}; next try in {}",
                      s->address, detail::ErrnoText(err), FormatDelay(delay)));
      s->changed.wait_for(lock, delay, [&] { return s->closed.load(); });
      if (s->closed) break;
      lock.unlock();
      base::Fd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      err = errno;
      const bool got = fd.valid();
      if (got && s->Admit()) {
        // A loop that runs a handler itself refuses it; one that accepts
        // is always left (State::loops_free).
        for (std::size_t tried = 0; tried < loops_.size() && fd.valid(); ++tried) {
          (void)loops_[next_loop]->Add(fd);
          next_loop = (next_loop + 1) % loops_.size();
        }
      }
      lock.lock();
      if (got) {
        delay = {};
        break;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) break;
    }
    if (failed || s->closed) break;
    // Failures the other loops reported meanwhile are retried by them.
    s->accept_error = 0;
    accepted_before = s->accepted;
    lock.unlock();
    for (const auto& loop : loops_) loop->Accept(listen_fd);
    lock.lock();
  }
  // No more connections are taken on; the socket closes after the loops.
  ::shutdown(s->listen_fd.get(), SHUT_RDWR);
  s->served_fd = std::move(s->listen_fd);
  s->serving = false;
  s->changed.notify_all();
  return result;
}

base::Result<> Server::Run() {
  if (auto r = Listen(); !r) return r;
  return Serve();
}

void Server::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed.store(true, std::memory_order_release);
  if (state_->listen_fd.valid()) ::shutdown(state_->listen_fd.get(), SHUT_RDWR);
  // Each loop shuts down its own connections, on its own thread.
  for (const auto& loop : loops_) loop->Cut();
  state_->changed.notify_all();
  threads_->Stop();
}

}  // namespace http
