// The least a server can do for the program's 404: read a request, send the
// same answer bytes, nothing parsed, routed or timed. It measures what a
// serving model itself costs on this machine, so that the program's rate
// can be read against the rate its model allows.
//
//   bare_server threads PORT   a thread per connection, as the program
//                              served before its event loops; ended
//                              threads wait for the next one
//   bare_server epoll PORT N   N threads sharing one epoll set, each taking
//                              one ready connection at a time
//
// One request per read is assumed (the load tools send one, then wait for
// the answer). A request that says "Connection: close" is answered and its
// connection closed. Listens on 127.0.0.1 only; runs until killed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Date: Mon, 21 Dec 2026 12:00:00 GMT\r\n"
    "Content-Length: 19\r\n"
    "\r\n"
    "404 page not found\n";

// Reads one request and answers it; false when the connection is done.
bool AnswerOne(int fd) {
  char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
  if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) < 0) return false;
  return std::string_view(buf, static_cast<std::size_t>(n)).find("Connection: close") ==
         std::string_view::npos;
}

int Listen(int port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("bare_server: listen");
    std::exit(1);
  }
  return fd;
}

// A thread per connection: blocking reads, and threads whose connection has
// ended wait for the next accepted one instead of ending.
[[noreturn]] void ServeThreads(int port) {
  const int listen_fd = Listen(port, false);
  std::mutex mu;
  std::condition_variable ready;
  std::deque<int> pending;
  std::size_t waiting = 0;
  auto worker = [&](int fd) {
    for (;;) {
      while (AnswerOne(fd)) {
      }
      ::close(fd);
      std::unique_lock lock(mu);
      ++waiting;
      ready.wait(lock, [&] { return !pending.empty(); });
      fd = pending.front();
      pending.pop_front();
    }
  };
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::unique_lock lock(mu);
    if (waiting > 0) {
      --waiting;
      pending.push_back(fd);
      ready.notify_one();
    } else {
      lock.unlock();
      std::thread(worker, fd).detach();
    }
  }
}

// Threads sharing one epoll set; a connection is armed for one event at a
// time, so one thread serves it until it is armed again.
void ServeEpoll(int port, int threads) {
  const int listen_fd = Listen(port, true);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto arm = [ep](int fd, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = fd;
    ::epoll_ctl(ep, op, fd, &ev);
  };
  arm(listen_fd, EPOLL_CTL_ADD);
  auto loop = [&] {
    for (;;) {
      epoll_event ev;
      if (::epoll_wait(ep, &ev, 1, -1) != 1) continue;
      const int fd = ev.data.fd;
      if (fd == listen_fd) {
        for (int c;
             (c = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          arm(c, EPOLL_CTL_ADD);
        }
        arm(listen_fd, EPOLL_CTL_MOD);
      } else if (AnswerOne(fd)) {
        arm(fd, EPOLL_CTL_MOD);
      } else {
        ::close(fd);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back(loop);
  loop();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view model = argc > 2 ? argv[1] : "";
  if (model == "threads" && argc == 3) ServeThreads(std::atoi(argv[2]));
  if (model == "epoll" && argc == 4) {
    ServeEpoll(std::atoi(argv[2]), std::atoi(argv[3]));  // serves until killed
    return 0;
  }
  std::fprintf(stderr, "usage: bare_server threads PORT | bare_server epoll PORT THREADS\n");
  return 2;
}
