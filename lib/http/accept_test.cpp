// Accept failures, provoked by running out of file descriptors. This
// changes the process's descriptor limit, so it runs as a program of its own.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "lib/base/fd.h"
#include "tests/fixtures/http_server.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using fixtures::TestServer;

// Lowers the soft descriptor limit to the descriptors now open, so that the
// next accept fails with EMFILE; the destructor restores it.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int probe = base::Fd(::dup(0)).get();  // the lowest free descriptor
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A TCP socket, made before the limit is lowered and connected after.
class PendingClient {
 public:
  PendingClient() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  void Close() { fd_.Close(); }
  void Connect(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Sends a request and returns the answer, read to the connection's end.
  std::string Get() {
    const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL),
              ssize_t(request.size()));
    std::string answer;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd_.get(), buf, sizeof buf, 0)) > 0)
      answer.append(buf, static_cast<std::size_t>(n));
    return answer;
  }

 private:
  base::Fd fd_;
};

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// The delays of the "next try in" log lines, in order.
std::vector<std::string> RetryDelays(const std::string& log, int port) {
  std::vector<std::string> delays;
  const std::string prefix = fmt::format(
      "http: accepting failed: accept tcp 127.0.0.1:{}: accept4: too many open files; next try in ",
      port);
  std::size_t at = 0;
  while ((at = log.find(prefix, at)) != std::string::npos) {
    at += prefix.size();
    delays.push_back(log.substr(at, log.find('\n', at) - at));
  }
  return delays;
}

TEST(AcceptTest, OutOfDescriptorsIsRetriedWithADoublingDelayThatASuccessResets) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own for their checks.
  GTEST_SKIP() << "runs out of file descriptors, which the sanitizer runtime needs too";
#endif
  TestServer server([](Answer& w, Request&) { (void)w.Write("ok"); },
                    [](ServerOptions& o) {
                      o.accept_backoff_start = 5ms;
                      o.accept_backoff_max = 40ms;
                    });
  // An accept call that is already waiting holds a descriptor taken before
  // the limit was lowered: a waker connection uses that one up first.
  PendingClient waker1, first, waker2, second;
  testing::internal::CaptureStderr();
  const int before = OpenDescriptors();
  {
    NoFreeDescriptors limit;
    waker1.Connect(server.port());
    first.Connect(server.port());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_THAT(first.Get(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  first.Close();
  // Wait for the server to release that connection's descriptor too.
  for (int i = 0; i < 500 && OpenDescriptors() > before; ++i) std::this_thread::sleep_for(10ms);
  {
    NoFreeDescriptors limit;
    waker2.Connect(server.port());
    second.Connect(server.port());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(second.Get(), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  const std::string log = testing::internal::GetCapturedStderr();

  const std::vector<std::string> delays = RetryDelays(log, server.port());
  ASSERT_GE(delays.size(), 8u) << log;
  // 5, 10, 20, then the cap, for the first connection...
  EXPECT_THAT(std::vector(delays.begin(), delays.begin() + 5),
              testing::ElementsAre("5ms", "10ms", "20ms", "40ms", "40ms"));
  // ...and from the start again after the successful accept.
  const auto restart = std::find(delays.begin() + 1, delays.end(), "5ms");
  ASSERT_NE(restart, delays.end()) << log;
  EXPECT_THAT(std::vector(restart, restart + 3), testing::ElementsAre("5ms", "10ms", "20ms"));
}

}  // namespace
}  // namespace http
