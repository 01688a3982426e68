// Resident memory of idle keep-alive connections.
//
//   idle_connections [COUNT]        (default 10000)
//
// Starts a server with the built-in settings on a free loopback port,
// opens COUNT connections that each get one answer and then stay idle
// (each holding its serving thread), and prints the process's resident
// memory before and after. The clients run in this process too; their
// sockets cost kernel memory, not resident memory.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const std::string page = "<!DOCTYPE html><html><body>" + std::string(1500, 'x') + "</body></html>";
  http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = [&](http::ResponseWriter& w, http::Request&) { (void)w.Write(page); };
  http::Server server(options);
  if (auto r = server.Listen(); !r) {
    fmt::print(stderr, "{}\n", r.error().message());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });

  const long rss_before = StatusKiB("VmRSS");
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(count));
  char buf[4096];
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(server.port());
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) ||
        ::recv(fd, buf, sizeof buf, 0) <= 0) {
      fmt::print(stderr, "connection {} got no answer\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_after = StatusKiB("VmRSS");
  const long threads = StatusKiB("Threads");

  fmt::print("connections: {} (answered and idle, in {:.2f} s)\n", count, seconds);
  fmt::print("threads: {}\n", threads);
  fmt::print("resident before: {} KiB, after: {} KiB\n", rss_before, rss_after);
  fmt::print("per idle connection: {:.1f} KiB\n",
             static_cast<double>(rss_after - rss_before) / count);
  for (const int fd : fds) ::close(fd);
  server.Close();
  serving.join();
  return 0;
}
