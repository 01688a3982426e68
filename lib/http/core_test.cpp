// The serving core's own edges: what runs on the event loop, what runs on a
// handler's thread, and the hand-over between them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/fd.h"
#include "lib/http/connection.h"
#include "lib/http/held_answer.h"
#include "lib/http/server.h"
#include "tests/fixtures/http_server.h"
#include "tests/fixtures/raw_http.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using fixtures::TestServer;
using testing::MatchesRegex;

std::string Get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", target, extra);
}

// What the handlers of these tests saw, shared with the test body.
struct Seen {
  std::mutex mu;
  std::vector<std::string> write_errors;
  std::atomic<bool> release{false};  // lets a waiting handler go on
  std::atomic<int> held_answers{0};  // "/held" handlers that have returned

  void WriteFailed(std::string e) {
    std::lock_guard lock(mu);
    write_errors.push_back(std::move(e));
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    return write_errors;
  }
};
Seen* seen = nullptr;

// `bytes` letters whose order shows: no run of 4 KiB repeats.
std::string Pattern(std::size_t bytes) {
  std::string s(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) s[i] = char('a' + (i * 7 + i / 4093) % 26);
  return s;
}

// "/slow?MS" sleeps MS milliseconds and "/wait" until released, then both
// answer "done" ("/slow?MS&big": 10,000 bytes); "/echo" answers the body,
// "/big" streams 64 MiB, "/held" writes 200,000 bytes and then counts itself
// in Seen::held_answers ("/held?N": N bytes of Pattern, declared, in writes
// of assorted sizes); anything else answers its path.
void WorkerHandler(Answer& w, Request& r) {
  if (r.path == "/slow")
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.raw_query)));
  if (r.path == "/wait") {
    while (!seen->release) std::this_thread::sleep_for(5ms);
  }
  if (r.path == "/echo") {
    std::string body;
    char buf[1024];
    for (;;) {
      const auto n = r.read_body(buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body);
    return;
  }
  if (r.path == "/big") {
    const std::string piece(64 * 1024, 'b');
    for (int i = 0; i < 1024; ++i) {
      if (auto written = w.Write(piece); !written) {
        seen->WriteFailed(written.error().message());
        return;
      }
    }
    return;
  }
  if (r.path == "/held" && !r.raw_query.empty()) {
    const std::string body = Pattern(std::stoul(r.raw_query));
    w.Header().Set("Content-Length", std::to_string(body.size()));
    constexpr std::size_t kSizes[] = {1000, 70'000, 3, 300'000, 5000};
    for (std::size_t at = 0, i = 0; at < body.size(); at += kSizes[i++ % std::size(kSizes)]) {
      if (auto written = w.Write(std::string_view(body).substr(at, kSizes[i % std::size(kSizes)]));
          !written) {
        seen->WriteFailed(written.error().message());
        break;
      }
    }
    ++seen->held_answers;
    return;
  }
  if (r.path == "/held") {
    if (auto written = w.Write(std::string(200'000, 'h')); !written) {
      seen->WriteFailed(written.error().message());
    }
    ++seen->held_answers;
    return;
  }
  std::string body = r.path == "/slow" || r.path == "/wait" ? "done" : r.path;
  if (r.raw_query.ends_with("&big")) body.assign(10000, 'x');
  if (auto written = w.Write(body); !written) seen->WriteFailed(written.error().message());
}

const Handler kWorker = WorkerHandler;

// Paths under "/loop" are answered on the loop; the rest go to WorkerHandler.
const Handler* Route(Answer& w, Request& r) {
  if (!r.path.starts_with("/loop")) return &kWorker;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.SetStatus(404);
  (void)w.Write("loop " + r.path + "\n");
  return nullptr;
}

void WithDispatch(ServerOptions& o) { o.dispatch = Route; }

class CoreTest : public testing::Test {
 protected:
  CoreTest() { seen = &seen_; }
  ~CoreTest() override { seen = nullptr; }
  Seen seen_;
};

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(CoreTest, IdleConnectionsAndLoopAnswersCostNoThread) {
  TestServer server(WorkerHandler, WithDispatch);
  // Warm up: the loops exist once the server listens.
  EXPECT_EQ(server.Exchange(Get("/loop/a")).status, 404);
  const int before = Threads();
  std::vector<fixtures::rawhttp::Client> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(clients.back().Send(Get("/loop/" + std::to_string(i))));
    const auto r = clients.back().ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, fmt::format("loop /loop/{}\n", i));
  }
  EXPECT_EQ(Threads(), before);
  // A handler that blocks holds up neither the loop nor another handler.
  auto blocked = server.Connect();
  ASSERT_TRUE(blocked.Send(Get("/wait")));
  EXPECT_EQ(server.Exchange(Get("/slow?10")).body, "done");
  ASSERT_TRUE(clients[7].Send(Get("/loop/again")));
  EXPECT_EQ(clients[7].ReadResponse()->body, "loop /loop/again\n");
  seen_.release = true;
  EXPECT_EQ(blocked.ReadResponse()->body, "done");
}

// A loop may run the handler of its only connection itself, but one loop
// always stays free to take on new connections, however few the loops.
TEST_F(CoreTest, HandlersThatBlockLeaveALoopToAccept) {
  const struct {
    std::size_t loops;
    void (*tune)(ServerOptions&);
  } cases[] = {
      {1, [](ServerOptions& o) { WithDispatch(o), o.loop_threads = 1; }},
      {2, [](ServerOptions& o) { WithDispatch(o), o.loop_threads = 2; }},
      {3, [](ServerOptions& o) { WithDispatch(o), o.loop_threads = 3; }},
  };
  for (const auto& [loops, tune] : cases) {
    SCOPED_TRACE(fmt::format("{} loops", loops));
    seen_.release = false;
    TestServer server(WorkerHandler, tune);
    std::vector<fixtures::rawhttp::Client> blocked;
    for (std::size_t i = 0; i < loops + 1; ++i) {
      blocked.push_back(server.Connect());
      ASSERT_TRUE(blocked.back().Send(Get("/wait")));
      std::this_thread::sleep_for(20ms);  // each on its own, as a lone connection of a loop
    }
    auto fresh = server.Connect();
    ASSERT_TRUE(fresh.Send(Get("/loop/fresh")));
    const auto r = fresh.ReadResponse();
    seen_.release = true;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "loop /loop/fresh\n");
    for (auto& client : blocked) {
      const auto done = client.ReadResponse();
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_EQ(done->body, "done");
    }
  }
}

TEST_F(CoreTest, SlowBodiesArriveOnTheLoopBeforeTheirHandlerRuns) {
  TestServer server(WorkerHandler, WithDispatch);
  EXPECT_EQ(server.Exchange(Get("/loop/warm")).status, 404);
  const int before = Threads();
  std::vector<fixtures::rawhttp::Client> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(server.Connect());
    ASSERT_TRUE(
        clients.back().Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\nhalf"));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Threads(), before);
  for (auto& client : clients) ASSERT_TRUE(client.Send("body"));
  for (auto& client : clients) {
    const auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "halfbody");
  }
}

TEST_F(CoreTest, PipelinedRequestsBehindASlowHandlerKeepTheirOrder) {
  TestServer server(WorkerHandler, WithDispatch);
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(Get("/slow?200") + Get("/loop/1") + Get("/fast") +
                          "HEAD /loop/2 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/slow?50")));
  const std::vector<std::pair<fixtures::rawhttp::Method, std::string>> expected = {
      {fixtures::rawhttp::Method::kOther, "done"},
      {fixtures::rawhttp::Method::kOther, "loop /loop/1\n"},
      {fixtures::rawhttp::Method::kOther, "/fast"},
      {fixtures::rawhttp::Method::kHead, ""},
      {fixtures::rawhttp::Method::kOther, "done"},
  };
  for (const auto& [method, body] : expected) {
    const auto r = client.ReadResponse(method);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, body);
  }
}

// A connection back from its handler waits for its loop's next wake-up; a
// next request that arrives just as it comes back must still wake the loop,
// not wait for the idle time-out (a minute here, past the client's patience).
TEST_F(CoreTest, RequestsRightBehindAHandlersAnswerAreServedAtOnce) {
  TestServer server(WorkerHandler, [](ServerOptions& o) {
    WithDispatch(o);
    o.idle_timeout = 60s;
  });
  constexpr int kClients = 8;
  constexpr int kRequests = 300;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto client = server.Connect();
      for (int i = 0; i < kRequests && failures[c].empty(); ++i) {
        const std::string path = fmt::format("/fast/{}/{}", c, i);
        if (!client.Send(Get(path))) {
          failures[c] = "send failed";
        } else if (const auto r = client.ReadResponse(); !r) {
          failures[c] = fmt::format("{}: {}", path, r.error().message());
        } else if (r->body != path) {
          failures[c] = fmt::format("{}: answered {}", path, r->body);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
}

TEST_F(CoreTest, LoopAnswersToRequestsWithBodies) {
  struct Case {
    const char* name;
    std::string request;
    bool stays_open;
  };
  const Case cases[] = {
      {"body received with the head",
       "POST /loop/x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbody", true},
      // Routed on a handler's thread, which drains the body as it comes.
      {"chunked body",
       "POST /loop/x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       true},
      {"body still on its way", "POST /loop/x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nbo",
       true},
      {"client waits for 100 Continue",
       "POST /loop/x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
       false},
  };
  TestServer server(WorkerHandler, WithDispatch);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(c.request));
    if (c.request.ends_with("bo")) {
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(client.Send("dy"));
    }
    const auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "loop /loop/x\n");
    if (!c.stays_open) {
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
      continue;
    }
    ASSERT_TRUE(client.Send(Get("/next")));
    EXPECT_EQ(client.ReadResponse()->body, "/next");
  }
}

TEST_F(CoreTest, ClientClosingWhileItsHandlerRunsFailsOnlyItsWrites) {
  TestServer server(WorkerHandler, [](ServerOptions& o) {
    o.dispatch = Route;
    o.write_timeout = 60s;  // only the client's leaving may fail the writes
    // Less than "/big" may be held, so that its handler is still writing
    // when the client leaves, however fast it makes the answer.
    o.max_held_answer_bytes = 1 << 20;
  });
  const auto descriptors = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const int before = descriptors();
  {
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(Get("/wait?big")));
    std::this_thread::sleep_for(50ms);
  }  // gone while the handler waits
  auto other = server.Connect();
  ASSERT_TRUE(other.Send(Get("/loop/meanwhile")));
  EXPECT_EQ(other.ReadResponse()->body, "loop /loop/meanwhile\n");
  seen_.release = true;
  {
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(Get("/big")));
    EXPECT_THAT(client.ReadFor(50ms), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }  // gone in the middle of a long answer
  for (int i = 0; i < 500 && seen_.Errors().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_THAT(
      seen_.Errors(),
      testing::ElementsAre(MatchesRegex("write tcp .*: (broken pipe|connection reset by peer)")));
  EXPECT_EQ(server.Exchange(Get("/after")).body, "/after");
  // Both connections of the clients that left have been released; both
  // ends of `other` are still open.
  for (int i = 0; i < 100 && descriptors() > before + 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(descriptors(), before + 2);
}

TEST_F(CoreTest, CloseCutsEveryConnectionAndTheServerEndsAfterItsRunningHandler) {
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.dispatch = Route;
  options.read_timeout = options.write_timeout = options.idle_timeout = 60s;
  auto server = std::make_unique<Server>(std::move(options));
  ASSERT_TRUE(server->Listen());
  base::Result<> served;
  std::thread serving([&] { served = server->Serve(); });
  auto connect = [&] {
    auto c = fixtures::rawhttp::Client::Connect("127.0.0.1", server->port());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  };
  auto idle = connect();
  ASSERT_TRUE(idle.Send(Get("/loop/once")));
  ASSERT_TRUE(idle.ReadResponse());
  auto arriving = connect();
  ASSERT_TRUE(arriving.Send("GET /loop/half HTTP/1.1\r\nHo"));
  auto running = connect();
  ASSERT_TRUE(running.Send(Get("/wait?big")));
  std::this_thread::sleep_for(100ms);  // its handler waits

  server->Close();
  serving.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message(), "http: server stopped by Close");
  // Cut at once, long before any time-out.
  EXPECT_TRUE(idle.WaitClosed(2s));
  EXPECT_TRUE(arriving.WaitClosed(2s));
  // The server ends only after the running handler, whose answer never
  // reaches its client.
  std::atomic<bool> ended{false};
  std::thread ending([&] {
    server.reset();
    ended = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ended);
  seen_.release = true;
  ending.join();
  std::string received;
  EXPECT_TRUE(running.WaitClosed(2s, &received));
  EXPECT_EQ(received, "");
}

TEST_F(CoreTest, HandlerStillRunningAtTheWriteDeadline) {
  struct Case {
    std::string target;
    bool write_fails;  // the handler sees the failure, or only the answer's end does
  };
  const Case cases[] = {
      {"/slow?400", false},     // a body within the hold: its one send fails
      {"/slow?400&big", true},  // a body past the hold: the handler's Write fails
  };
  TestServer server(WorkerHandler, [](ServerOptions& o) {
    o.dispatch = Route;
    o.write_timeout = 200ms;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    seen_.write_errors.clear();
    auto client = server.Connect();
    // The request behind the late one is never answered either.
    ASSERT_TRUE(client.Send(Get(c.target) + Get("/loop/behind")));
    std::string received;
    EXPECT_TRUE(client.WaitClosed(5s, &received));
    EXPECT_EQ(received, "");
    if (c.write_fails) {
      EXPECT_THAT(seen_.Errors(), testing::ElementsAre(testing::HasSubstr(": deadline passed")));
    } else {
      EXPECT_THAT(seen_.Errors(), testing::IsEmpty());
    }
  }
}

// A connected pair of loopback sockets whose buffers are fixed at `bytes`:
// the server end's for sending, the client end's for receiving.
std::pair<base::Fd, base::Fd> NarrowPair(int bytes) {
  base::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(::setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes), 0);
  base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes), 0);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  base::Fd server(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  return {std::move(server), std::move(client)};
}

// Everything the peer sends until it closes.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, std::size_t(n));
  return all;
}

// One connection served by Connection::Serve on a thread of its own, as its
// loop and handler threads would, over sockets far narrower than the
// answers; the requests are sent at once. The connection ends after its
// answers, at the idle time-out.
class NarrowConnection {
 public:
  NarrowConnection(void (*tune)(ServerOptions&), std::string_view requests)
      : options_(Options(tune)), budget_(options_), sockets_(NarrowPair(8192)) {
    EXPECT_EQ(::send(client(), requests.data(), requests.size(), 0), ssize_t(requests.size()));
    // The connection's socket closes when it ends, as the server closes it.
    serving_ = std::thread([this] {
      detail::Connection(sockets_.first.get(), options_, budget_, detail::Clock::now()).Serve();
      sockets_.first.Close();
    });
  }
  ~NarrowConnection() {
    ::shutdown(client(), SHUT_RDWR);
    if (serving_.joinable()) serving_.join();
  }

  // Everything the server sends until the connection ends.
  std::string ReadAll() {
    std::string received = ReadToEnd(client());
    serving_.join();
    return received;
  }
  const detail::AnswerBudget& budget() const { return budget_; }
  const ServerOptions& options() const { return options_; }

 private:
  static ServerOptions Options(void (*tune)(ServerOptions&)) {
    ServerOptions options;
    options.handler = WorkerHandler;
    options.dispatch = Route;
    options.idle_timeout = 100ms;
    tune(options);
    return options;
  }
  int client() const { return sockets_.second.get(); }

  const ServerOptions options_;
  detail::AnswerBudget budget_;
  std::pair<base::Fd, base::Fd> sockets_;
  std::thread serving_;
};

// Waits a while for the handler of "/held" to return; true when it has.
bool HeldAnswerReturned(const Seen& seen) {
  for (int i = 0; i < 100 && seen.held_answers == 0; ++i) std::this_thread::sleep_for(10ms);
  return seen.held_answers == 1;
}

TEST_F(CoreTest, AnswerToASlowReaderIsLeftToTheLoop) {
  struct Case {
    const char* name;
    void (*tune)(ServerOptions&);
    bool reads;  // at once, or only after the write deadline
  };
  const Case cases[] = {
      {"the client reads: it gets the whole answer, then the next one",
       [](ServerOptions& o) { o.write_timeout = 5s; }, true},
      {"the client does not read: the answer ends at the write deadline",
       [](ServerOptions& o) { o.write_timeout = 300ms; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.held_answers = 0;
    NarrowConnection conn(c.tune, Get("/held") + Get("/loop/behind"));
    // The handler returns while the client has read nothing: the rest of its
    // answer waits for the client without it.
    EXPECT_TRUE(HeldAnswerReturned(seen_));
    if (!c.reads) std::this_thread::sleep_for(conn.options().write_timeout + 300ms);
    const std::string received = conn.ReadAll();
    const bool answered = received.find(std::string(200'000, 'h')) != std::string::npos;
    if (c.reads) {
      EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, 100);
      EXPECT_TRUE(answered);
      EXPECT_TRUE(received.ends_with("loop /loop/behind\n"))
          << received.substr(received.size() - 100);
    } else {
      EXPECT_FALSE(answered);
      EXPECT_THAT(received, testing::Not(testing::HasSubstr("loop /loop/behind")));
    }
  }
  EXPECT_THAT(seen_.Errors(), testing::IsEmpty());
}

TEST_F(CoreTest, LargeAnswersAreHeldInMemoryThenInAFileAndPastThatTheHandlerWaits) {
  struct Case {
    const char* name;
    void (*tune)(ServerOptions&);
    bool returns_before_reading;  // the handler returns while the client reads nothing
    bool spills;                  // some of the answer is in a temporary file then
  };
  constexpr std::size_t kAnswer = 3 << 20;
  const Case cases[] = {
      {"in memory", [](ServerOptions& o) { o.held_memory_bytes = 8 << 20; }, true, false},
      {"memory spent: the rest in a file",
       [](ServerOptions& o) {
         o.held_memory_bytes = 1 << 20;
         o.spill_dir = "/tmp";
       },
       true, true},
      {"no file either: the handler waits",
       [](ServerOptions& o) {
         o.held_memory_bytes = 1 << 20;
         o.spill_dir = "";
       },
       false, false},
      {"past the most that one answer holds",
       [](ServerOptions& o) { o.max_held_answer_bytes = 1 << 20; }, false, false},
      {"past the room for files",
       [](ServerOptions& o) {
         o.held_memory_bytes = 1 << 20;
         o.held_spill_bytes = 1 << 20;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.held_answers = 0;
    NarrowConnection conn(c.tune, Get(fmt::format("/held?{}", kAnswer)) + Get("/loop/behind"));
    EXPECT_EQ(HeldAnswerReturned(seen_), c.returns_before_reading);
    EXPECT_EQ(conn.budget().spilled() > 0, c.spills);
    EXPECT_LE(conn.budget().memory(), conn.options().held_memory_bytes);
    EXPECT_LE(conn.budget().spilled(), conn.options().held_spill_bytes);
    // Whether held, spilled or waited for, the client gets every byte in
    // order, and then the answer to the request behind.
    const std::string received = conn.ReadAll();
    ASSERT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, 100);
    const std::size_t body_at = received.find("\r\n\r\n") + 4;
    EXPECT_TRUE(received.substr(body_at, kAnswer) == Pattern(kAnswer));
    EXPECT_TRUE(received.ends_with("loop /loop/behind\n"))
        << received.substr(received.size() - 100);
    // Everything held was given back.
    EXPECT_EQ(conn.budget().memory(), 0u);
    EXPECT_EQ(conn.budget().spilled(), 0u);
  }
  EXPECT_THAT(seen_.Errors(), testing::IsEmpty());
}

// What the kernel has queued on the server's end of the loopback connection
// from `local_port` to `peer_port`, sent or not (tx_queue of /proc/net/tcp);
// -1 when there is no such connection.
long QueuedToSend(int local_port, int peer_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    unsigned local = 0, peer = 0;
    unsigned long queued = 0;
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %*x %lx", &local, &peer, &queued) == 3 &&
        int(local) == local_port && int(peer) == peer_port) {
      return long(queued);
    }
  }
  return -1;
}

TEST_F(CoreTest, ClientThatNeverReadsHasLittleQueuedInTheKernel) {
  // The rest of the answer is held by the server, under its budget: a
  // socket left to queue what it has room for would hold megabytes.
  constexpr std::size_t kAnswer = 8 << 20;
  TestServer server(WorkerHandler, [](ServerOptions& o) {
    WithDispatch(o);
    o.write_timeout = 5s;
  });
  base::Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int window = 4096;
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(std::uint16_t(server.port()));
  socklen_t len = sizeof addr;
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string request = Get(fmt::format("/held?{}", kAnswer));
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), 0), ssize_t(request.size()));
  ASSERT_TRUE(HeldAnswerReturned(seen_));
  const long queued = QueuedToSend(server.port(), ntohs(addr.sin_port));
  EXPECT_GT(queued, 0);
  EXPECT_LE(queued, long(ServerOptions().socket_unsent_bytes + (256 << 10)));
  // Nothing of it is lost.
  ::shutdown(client.get(), SHUT_WR);
  const std::string received = ReadToEnd(client.get());
  const std::size_t body_at = received.find("\r\n\r\n") + 4;
  EXPECT_TRUE(received.substr(body_at) == Pattern(kAnswer));
  EXPECT_THAT(seen_.Errors(), testing::IsEmpty());
}

TEST_F(CoreTest, HeadArrivingByPiecesHasOneReadDeadline) {
  struct Case {
    const char* name;
    bool after_an_answer;           // the request is the connection's second
    std::chrono::milliseconds gap;  // between single bytes
    bool answered;
  };
  const Case cases[] = {
      {"first request, in time", false, 5ms, true},
      {"first request, too slow", false, 40ms, false},
      {"second request, in time", true, 5ms, true},
      {"second request, too slow", true, 40ms, false},
  };
  TestServer server(WorkerHandler, [](ServerOptions& o) {
    o.dispatch = Route;
    o.read_timeout = 600ms;
    o.idle_timeout = 5s;
  });
  const std::string head = Get("/loop/trickled");  // about 45 bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    if (c.after_an_answer) {
      ASSERT_TRUE(client.Send(Get("/loop/first")));
      ASSERT_TRUE(client.ReadResponse());
      // The idle wait before the request does not count against it.
      std::this_thread::sleep_for(700ms);
    }
    const auto start = std::chrono::steady_clock::now();
    bool sent = true;
    for (const char byte : head) {
      if (!client.Send(std::string_view(&byte, 1))) {
        sent = false;
        break;
      }
      std::this_thread::sleep_for(c.gap);
      // Every byte wakes the loop; none of them moves the deadline.
      if (!c.answered && std::chrono::steady_clock::now() - start > 3s) break;
    }
    if (c.answered) {
      ASSERT_TRUE(sent);
      const auto r = client.ReadResponse();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->body, "loop /loop/trickled\n");
      continue;
    }
    std::string received;
    EXPECT_TRUE(client.WaitClosed(5s, &received));
    EXPECT_EQ(received, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1500ms);  // closed at the deadline, not after the last byte
  }
}

}  // namespace
}  // namespace http
