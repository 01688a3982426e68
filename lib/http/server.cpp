#include "lib/http/server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "lib/base/ascii.h"
#include "lib/http/connection.h"
#include "lib/http/socket.h"
#include "lib/http/thread_cache.h"
#include "lib/log/log.h"

namespace http {

struct Server::State {
  explicit State(ServerOptions o) : options(std::move(o)) {}

  const ServerOptions options;
  std::mutex mu;
  std::condition_variable changed;
  int listen_fd = -1;
  std::string address;  // of the listening socket, for failure texts
  int port = 0;
  bool closed = false;
  bool serving = false;
  std::unordered_set<int> connections;  // sockets of live connection threads

  // Forgets and closes a connection's socket. It leaves the set before it
  // is closed, so Close never shuts down a reused descriptor; the close
  // itself, which sends the FIN, runs outside the lock.
  void Release(int fd) {
    {
      std::lock_guard lock(mu);
      connections.erase(fd);
      changed.notify_all();
    }
    ::close(fd);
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

// Hands `fd` to a thread of its own; on failure returns the errno value
// and the socket is closed.
int StartConnection(const std::shared_ptr<Server::State>& state, detail::ThreadCache& threads,
                    int fd) {
  {
    std::lock_guard lock(state->mu);
    if (state->closed) {
      ::close(fd);
      return 0;
    }
    state->connections.insert(fd);
  }
  const int err = threads.Run([state, fd] {
    {
      detail::Connection connection(fd, state->options);
      connection.Serve();
    }
    state->Release(fd);
  });
  if (err != 0) state->Release(fd);
  return err;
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
  state_->changed.wait(lock, [&] { return !state_->serving && state_->connections.empty(); });
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  state_->listen_fd = -1;
  lock.unlock();
  threads_.reset();  // waits for the parked threads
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
    return base::Fail(
        fmt::format("listen tcp: lookup {}: {}", host, base::AsciiLower(::gai_strerror(err))));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  const std::string shown =
      host.empty() ? ":" + port : detail::FormatAddress(found->ai_addr, found->ai_addrlen);
  auto fail = [&](std::string_view call, int err, int fd) {
    if (fd >= 0) ::close(fd);
    return base::Fail(fmt::format("listen tcp {}: {}: {}", shown, call, detail::ErrnoText(err)));
  };

  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno, -1);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Answers may go out in several writes, which must not wait for the
  // client's ACKs; accepted sockets inherit the option, so it is set once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) return fail("bind", errno, fd);
  if (::listen(fd, kBacklog) != 0) return fail("listen", errno, fd);

  const std::string local = detail::LocalAddress(fd);
  std::lock_guard lock(state_->mu);
  state_->listen_fd = fd;
  state_->address = local;
  state_->port = std::atoi(local.substr(local.rfind(':') + 1).c_str());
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
    if (s->closed) return base::Fail("http: Server closed");
    if (s->listen_fd < 0) return base::Fail("http: Serve called before Listen");
    s->serving = true;
    listen_fd = s->listen_fd;
  }
  base::Result<> result;
  std::chrono::milliseconds delay{0};
  for (;;) {
    int err = 0;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      err = StartConnection(s, *threads_, fd);
      if (err == 0) {
        delay = {};
        continue;
      }
    } else {
      err = errno;
    }

    std::unique_lock lock(s->mu);
    if (s->closed) {
      result = base::Fail("http: Server closed");
      break;
    }
    if (fd < 0 && !IsTransient(err)) {
      result =
          base::Fail(fmt::format("accept tcp {}: accept4: {}", s->address, detail::ErrnoText(err)));
      break;
    }
    delay = delay.count() == 0 ? s->options.accept_backoff_start
                               : std::min(delay * 2, s->options.accept_backoff_max);
    const std::string what =
        fd < 0 ? fmt::format("Accept error: accept tcp {}: accept4: {}", s->address,
                             detail::ErrnoText(err))
               : fmt::format("cannot start a connection thread: {}", detail::ErrnoText(err));
    logging::Line(fmt::format("http: {}; retrying in {}", what, FormatDelay(delay)));
    s->changed.wait_for(lock, delay, [&] { return s->closed; });
  }
  std::lock_guard lock(s->mu);
  ::close(s->listen_fd);
  s->listen_fd = -1;
  s->serving = false;
  s->changed.notify_all();
  return result;
}

base::Result<> Server::ListenAndServe() {
  if (auto r = Listen(); !r) return r;
  return Serve();
}

void Server::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
  for (const int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
  state_->changed.notify_all();
  threads_->Stop();
}

}  // namespace http
