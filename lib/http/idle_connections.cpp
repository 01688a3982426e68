// Resident memory of idle keep-alive connections.
//
//   idle_connections [COUNT]        (default 10000)
//
// Starts a server with the built-in settings on a free loopback port; a
// child process opens COUNT connections that each get one answer and then
// stay idle, in the loops' epoll sets. Prints the server process's
// resident memory before and after.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"

namespace {

long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The child: opens `count` connections to `port`, gets one answer on each,
// reports on `ready`, then holds them until `done` is readable.
[[noreturn]] void RunClients(int count, int port, int ready, int done) {
  RaiseDescriptorLimit();
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
        ::recv(fd, buf, sizeof buf, 0) <= 0) {
      std::perror("client");
      std::_Exit(1);
    }
  }
  (void)!::write(ready, "r", 1);
  (void)!::read(done, buf, 1);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  RaiseDescriptorLimit();

  const std::string page =
      "<!DOCTYPE html><html><body>" + std::string(1500, 'x') + "</body></html>";
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = [&](http::Answer& w, http::Request&) { (void)w.Write(page); };
  http::Server server(options);
  if (auto r = server.Listen(); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) RunClients(count, server.port(), ready[1], done[0]);

  const long rss_before = StatusKiB("VmRSS");
  std::thread serving([&] { (void)server.Serve(); });
  const auto start = std::chrono::steady_clock::now();
  char c;
  if (::read(ready[0], &c, 1) != 1) {
    fmt::print(stderr, "the clients failed\n");
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = StatusKiB("VmRSS");
  const long threads = StatusKiB("Threads");
  (void)!::write(done[1], "d", 1);
  ::waitpid(child, nullptr, 0);

  fmt::print("connections: {} (answered, then idle; opened in {:.2f} s)\n", count, seconds);
  fmt::print("server threads: {}\n", threads);
  fmt::print("resident before: {} KiB, with the idle connections: {} KiB\n", rss_before, rss_after);
  fmt::print("per idle connection: {:.1f} KiB\n",
             static_cast<double>(rss_after - rss_before) / count);
  server.Close();
  serving.join();
  return 0;
}
