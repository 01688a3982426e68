#include "lib/http/server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/fixtures/http_server.h"
#include "tests/fixtures/raw_http.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using fixtures::TestServer;
using namespace std::string_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

std::string Get(std::string_view target, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", target, extra);
}

// Answers with the body that the query asks for: "?n=SIZE" bytes of "x",
// or the path itself.
void EchoHandler(Answer& w, Request& r) {
  if (r.raw_query.starts_with("n=")) {
    const std::size_t n = std::stoul(r.raw_query.substr(2));
    (void)w.Write(std::string(n, 'x'));
    return;
  }
  (void)w.Write(r.path);
}

TEST(ServerTest, SmallBodyGetsContentLengthDateAndSniffedType) {
  TestServer server([](Answer& w, Request&) {
    (void)w.Write("<!DOCTYPE html><html>");
    (void)w.Write("<p>hi</p>");
  });
  const auto r = server.Exchange(Get("/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.body, "<!DOCTYPE html><html><p>hi</p>");
  EXPECT_EQ(r.headers.Get("Content-Length"), "30");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(std::string(r.headers.Get("Date").value_or("")),
              MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4} "
                           "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT"));
  EXPECT_FALSE(r.headers.Has("Transfer-Encoding"));
  EXPECT_FALSE(r.headers.Has("Connection"));
}

TEST(ServerTest, HandlerTypeAndEmptyBodyAreNotSniffed) {
  TestServer server([](Answer& w, Request& r) {
    if (r.path == "/typed") w.Header().Set("Content-Type", "application/json");
    if (r.path != "/empty") (void)w.Write("<html>");
  });
  EXPECT_EQ(server.Exchange(Get("/typed")).headers.Get("Content-Type"), "application/json");
  const auto empty = server.Exchange(Get("/empty"));
  EXPECT_FALSE(empty.headers.Has("Content-Type"));
  EXPECT_EQ(empty.headers.Get("Content-Length"), "0");
}

TEST(ServerTest, BodyFramingAtTheHoldBoundary) {
  TestServer server(EchoHandler);
  const struct {
    const char* request;
    bool chunked;
    bool until_close;
    std::size_t size;
  } cases[] = {
      {"GET /?n=2048 HTTP/1.1\r\nHost: t\r\n\r\n", false, false, 2048},
      {"GET /?n=2049 HTTP/1.1\r\nHost: t\r\n\r\n", true, false, 2049},
      {"GET /?n=100000 HTTP/1.1\r\nHost: t\r\n\r\n", true, false, 100000},
      {"GET /?n=2048 HTTP/1.0\r\n\r\n", false, false, 2048},
      {"GET /?n=2049 HTTP/1.0\r\n\r\n", false, true, 2049},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(c.request));
    const auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, std::string(c.size, 'x'));
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->until_close, c.until_close);
    EXPECT_EQ(r->headers.Has("Content-Length"), !c.chunked && !c.until_close);
  }
}

TEST(ServerTest, ManySmallWritesStreamInChunks) {
  TestServer server([](Answer& w, Request&) {
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w.Write("0123456789"));
  });
  const auto r = server.Exchange(Get("/"));
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body.size(), 100000u);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(ServerTest, HeadRunsTheHandlerAndSendsHeaderOnly) {
  std::atomic<int> calls = 0;
  TestServer server([&](Answer& w, Request& r) {
    ++calls;
    EchoHandler(w, r);
  });
  auto client = server.Connect();
  ASSERT_TRUE(
      client.Send("HEAD /?n=10 HTTP/1.1\r\nHost: t\r\n\r\n"
                  "HEAD /?n=5000 HTTP/1.1\r\nHost: t\r\n\r\n" +
                  Get("/after")));
  const auto small = client.ReadResponse(fixtures::rawhttp::Method::kHead);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->headers.Get("Content-Length"), "10");
  EXPECT_EQ(small->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  const auto large = client.ReadResponse(fixtures::rawhttp::Method::kHead);
  ASSERT_TRUE(large);
  EXPECT_FALSE(large->headers.Has("Content-Length"));
  EXPECT_FALSE(large->headers.Has("Transfer-Encoding"));
  // Nothing of either body came before the next answer.
  const auto after = client.ReadResponse();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "/after");
  EXPECT_EQ(calls, 3);
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(EchoHandler);
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(Get("/one") + Get("/two?n=3000") + Get("/three")));
  EXPECT_EQ(client.ReadResponse()->body, "/one");
  EXPECT_EQ(client.ReadResponse()->body, std::string(3000, 'x'));
  EXPECT_EQ(client.ReadResponse()->body, "/three");
  // The connection is still open for more.
  ASSERT_TRUE(client.Send(Get("/four")));
  EXPECT_EQ(client.ReadResponse()->body, "/four");
}

// A handler that ends its answer has it read by the client while the
// handler goes on; what it writes afterwards fails and goes nowhere.
TEST(ServerTest, EndedAnswerReachesTheClientBeforeTheHandlerReturns) {
  static std::atomic<bool> read{false};
  static std::mutex mu;
  static std::vector<std::string> late;  // the late writes' failures
  TestServer server([](Answer& w, Request& r) {
    (void)w.Write(std::string(std::stoul(r.raw_query), 'e'));
    (void)w.End();
    while (!read) std::this_thread::sleep_for(2ms);
    const auto written = w.Write("late");
    std::lock_guard lock(mu);
    late.push_back(written ? "" : written.error().message());
  });
  struct Case {
    std::size_t size;
    bool chunked;
  };
  for (const Case c : {Case{10, false}, Case{50'000, true}}) {
    SCOPED_TRACE(c.size);
    read = false;
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(Get("/?" + std::to_string(c.size))));
    const auto r = client.ReadResponse();
    read = true;
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, std::string(c.size, 'e'));
    EXPECT_EQ(r->headers.Has("Transfer-Encoding"), c.chunked);
    // The connection goes on after the handler.
    ASSERT_TRUE(client.Send(Get("/?3")));
    EXPECT_EQ(client.ReadResponse()->body, "eee");
  }
  const auto failures = [] {
    std::lock_guard lock(mu);
    return late;
  };
  for (int i = 0; i < 200 && failures().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(failures(), testing::ElementsAre("http: write after the answer ended",
                                               "http: write after the answer ended",
                                               "http: write after the answer ended",
                                               "http: write after the answer ended"));
}

TEST(ServerTest, KeepAliveRulesOfBothVersions) {
  TestServer server(EchoHandler);
  const struct {
    const char* request;
    std::optional<std::string_view> connection;  // the answer's Connection field
    bool stays_open;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: t\r\n\r\n", std::nullopt, true},
      {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", false},
      {"GET /a HTTP/1.1\r\nHost: t\r\nConnection: foo, Close\r\n\r\n", "close", false},
      {"GET /a HTTP/1.0\r\n\r\n", std::nullopt, false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {"GET /?n=3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", std::nullopt, false},
      {"POST /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(c.request));
    const auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->headers.Get("Connection"), c.connection);
    if (c.stays_open) {
      ASSERT_TRUE(client.Send(Get("/b")));
      EXPECT_EQ(client.ReadResponse()->body, "/b");
    } else {
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

// Pads a request with one field so that line plus header is `size` bytes.
std::string RequestOfSize(std::size_t size) {
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

TEST(ServerTest, HeaderCap) {
  TestServer server(EchoHandler, [](ServerOptions& o) { o.read_timeout = 10s; });
  constexpr std::size_t kCap = 1'048'576 + 4'096;

  auto at_cap = server.Connect();
  ASSERT_TRUE(at_cap.Send(RequestOfSize(kCap)));
  const auto served = at_cap.ReadResponse();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->status, 200);

  auto over = server.Connect();
  ASSERT_TRUE(over.Send(RequestOfSize(kCap + 1)));
  const auto refused = over.ReadResponse();
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status, 431);
  EXPECT_EQ(refused->body, "431 Request Header Fields Too Large\n");
  EXPECT_EQ(refused->headers.Get("Connection"), "close");
  EXPECT_EQ(refused->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(over.WaitClosed());
}

struct RefusedCase {
  const char* name;
  std::string request;
  int status;
  std::string reason = {};  // in the answer's text, when given
};

const RefusedCase kRefused[] = {
    {"MissingHost", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
    {"DuplicateHost", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "too many Host headers"},
    {"HostWithUserinfo", "GET / HTTP/1.1\r\nHost: user@localhost:8080\r\n\r\n", 400,
     "invalid Host header"},
    {"HostWithPath", "GET / HTTP/1.1\r\nHost: localhost:8080/path\r\n\r\n", 400,
     "invalid Host header"},
    {"HostList", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, "invalid Host header"},
    {"HostWithSpace", "GET / HTTP/1.1\r\nHost: local host\r\n\r\n", 400, "invalid Host header"},
    {"HostWithBadPort", "GET / HTTP/1.1\r\nHost: localhost:80x\r\n\r\n", 400,
     "invalid Host header"},
    {"HostWithBadEscape", "GET / HTTP/1.1\r\nHost: a%4g\r\n\r\n", 400, "invalid Host header"},
    {"HostWithUnclosedLiteral", "GET / HTTP/1.1\r\nHost: [::1:80\r\n\r\n", 400,
     "invalid Host header"},
    {"HostWithIpv4InBrackets", "GET / HTTP/1.1\r\nHost: [127.0.0.1]\r\n\r\n", 400,
     "invalid Host header"},
    {"InvalidHostOnHttp10", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400, "invalid Host header"},
    {"BadEscape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    {"TruncatedEscape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    {"NotATarget", "GET a/b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    {"SpaceInTarget", "GET /pa th HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    {"SpaceInTargetOfAnotherVersion", "GET /pa th HTTP/2.0\r\nHost: t\r\n\r\n", 400},
    {"AsteriskForGet", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400,
     "request target \"*\" is only for OPTIONS"},
    {"AsteriskForHttp10Post", "POST * HTTP/1.0\r\n\r\n", 400,
     "request target \"*\" is only for OPTIONS"},
    {"AsteriskWithQuery", "OPTIONS *?x HTTP/1.1\r\nHost: t\r\n\r\n", 400, "invalid request target"},
    {"ContentLengthAndTransferEncoding",
     "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\n",
     400, "both Transfer-Encoding and Content-Length"},
    {"TransferEncodingThenContentLength",
     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
     "both Transfer-Encoding and Content-Length"},
    {"UnchunkedTransferEncodingAndContentLength",
     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400,
     "both Transfer-Encoding and Content-Length"},
    {"DifferingContentLengths",
     "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", 400},
    {"SignedContentLength", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: +5\r\n\r\nhello", 400},
    {"NegativeContentLength", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", 400},
    {"LastCodingNotChunked", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
    {"ChunkedTwice",
     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
    {"UnknownCoding",
     "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: foo, chunked\r\n\r\n0\r\n\r\n", 501},
    {"ObsFold", "GET / HTTP/1.1\r\nHost: t\r\nX-A: one\r\n two\r\n\r\n", 400},
    {"BareLineFeed", "GET / HTTP/1.1\nHost: t\n\n", 400},
    {"BareLineFeedInHeader", "GET / HTTP/1.1\r\nHost: t\nX: y\r\n\r\n", 400},
    {"BareCarriageReturn", "GET / HTTP/1.1\r\nHost: t\rX: y\r\n\r\n", 400},
    {"NulInTarget", "GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n"s, 400},
    {"ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
    {"NulInValue", "GET / HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n"s, 400},
    {"ControlByteInValue", "GET / HTTP/1.1\r\nHost: t\r\nX: a\x7f\r\n\r\n", 400},
    {"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : t\r\n\r\n", 400},
    {"HttpTwo", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
    {"HttpZeroNine", "GET / HTTP/0.9\r\n\r\n", 505},
    {"NotHttp", "GET / FOO/1.1\r\n\r\n", 400},
    {"Garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, 400},
    {"UnsupportedExpect", "GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", 417},
};

class RefusedTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, GetsPlainErrorAndCloseWithoutReachingHandler) {
  std::atomic<int> calls = 0;
  TestServer server([&](Answer& w, Request&) {
    ++calls;
    (void)w.Write("handled");
  });
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(GetParam().request));
  const auto r = client.ReadResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, GetParam().status);
  EXPECT_THAT(r->body, testing::StartsWith(std::to_string(GetParam().status) + " "));
  if (!GetParam().reason.empty()) {
    EXPECT_THAT(r->body, HasSubstr(": " + GetParam().reason + "\n"));
  }
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  std::string after;
  EXPECT_TRUE(client.WaitClosed(5s, &after));
  EXPECT_EQ(after, "");
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, RefusedTest, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerTest, RefusedHeadGetsTheHeaderOfTheRefusalOnly) {
  TestServer server(EchoHandler, [](ServerOptions& o) { o.max_header_bytes = 4096; });
  const struct {
    std::string request;
    std::string get_body;  // what the same refusal of a GET carries
  } cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header\n"},
      {"HEAD / HTTP/2.0\r\nHost: t\r\n\r\n",
       "505 HTTP Version Not Supported: unsupported protocol version\n"},
      {"HEAD /pa th HTTP/1.1\r\nHost: t\r\n\r\n", ""},
      {"HEAD / HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(5000, 'p') + "\r\n\r\n",
       "431 Request Header Fields Too Large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    std::string get = c.request;
    get.replace(0, 4, "GET");
    const auto refused = server.Exchange(get);
    if (!c.get_body.empty()) {
      EXPECT_EQ(refused.body, c.get_body);
    }

    auto client = server.Connect();
    ASSERT_TRUE(client.Send(c.request));
    const auto r = client.ReadResponse(fixtures::rawhttp::Method::kHead);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, refused.status);
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(refused.body.size()));
    EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    std::string after;
    EXPECT_TRUE(client.WaitClosed(5s, &after));
    EXPECT_EQ(after, "");
  }
}

TEST(ServerTest, AsteriskFormOptionsIsAnsweredWithoutTheHandler) {
  std::atomic<int> calls = 0;
  TestServer server([&](Answer& w, Request& r) {
    ++calls;
    EchoHandler(w, r);
  });
  for (const std::string_view version : {"HTTP/1.1", "HTTP/1.0"}) {
    SCOPED_TRACE(version);
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(fmt::format(
        "OPTIONS * {}\r\nHost: t\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
        version)));
    const auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->headers.Get("Content-Length"), "0");
    EXPECT_FALSE(r->headers.Has("Content-Type"));
    EXPECT_FALSE(r->headers.Has("Location"));
    EXPECT_TRUE(r->headers.Has("Date"));
    // The connection goes on with the next request.
    ASSERT_TRUE(client.Send(Get("/after")));
    EXPECT_EQ(client.ReadResponse()->body, "/after");
  }
  EXPECT_EQ(calls, 2);
}

TEST(ServerTest, AcceptedOddities) {
  TestServer server([](Answer& w, Request& r) {
    (void)w.Write(
        fmt::format("{} {} {}", r.method, r.path.size(), r.headers.Get("Host").value_or("-")));
  });
  const struct {
    std::string request;
    std::string body;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET 1 -"},                     // HTTP/1.0 needs no Host
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", "GET 1 t"},  // empty lines before it
      {"GET /" + std::string(10000, '/') + " HTTP/1.1\r\nHost: t\r\n\r\n", "GET 10001 t"},
      {"GET /%00%ff HTTP/1.1\r\nHost: t\r\n\r\n", "GET 3 t"},
      {"BREW / HTTP/1.1\r\nHost: t\r\n\r\n", "BREW 1 t"},
      {"GET http://example.com/x HTTP/1.1\r\nHost: t\r\n\r\n", "GET 2 t"},
      {"OPTIONS /x HTTP/1.1\r\nHost: t\r\n\r\n", "OPTIONS 2 t"},
      {"OPTIONS http://h HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS 0 h"},
      // Every form of host[:port]; Host is empty for a target without authority.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "GET 1 127.0.0.1:8080"},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET 1 [::1]:8080"},
      {"GET / HTTP/1.1\r\nHost: [::ffff:127.0.0.1]\r\n\r\n", "GET 1 [::ffff:127.0.0.1]"},
      {"GET / HTTP/1.1\r\nHost: [v1.x:y]\r\n\r\n", "GET 1 [v1.x:y]"},
      {"GET / HTTP/1.1\r\nHost: My-Site.example_~%41!$&'()*+,;=\r\n\r\n",
       "GET 1 My-Site.example_~%41!$&'()*+,;="},
      {"GET / HTTP/1.1\r\nHost: localhost:\r\n\r\n", "GET 1 localhost:"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(server.Exchange(c.request).body, c.body);
  }
}

TEST(ServerTest, SmuggledRequestIsNeverAnswered) {
  std::mutex mu;
  std::vector<std::string> seen;
  TestServer server([&](Answer& w, Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.path);
    (void)w.Write("ok");
  });
  // Framing conflict: refused, and what follows is never read as a request.
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse()->status, 400);
  std::string after;
  EXPECT_TRUE(client.WaitClosed(5s, &after));
  EXPECT_EQ(after, "");

  // A request inside a body stays body.
  const std::string inner = "GET /inner HTTP/1.1\r\nHost: t\r\n\r\n";
  auto client2 = server.Connect();
  ASSERT_TRUE(
      client2.Send(fmt::format("POST /outer HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}",
                               inner.size(), inner) +
                   Get("/next")));
  EXPECT_EQ(client2.ReadResponse()->status, 200);
  EXPECT_EQ(client2.ReadResponse()->status, 200);
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, testing::ElementsAre("/outer", "/next"));
}

// Reads the whole body through read_body in small pieces.
std::string ReadAll(Request& r, base::Error* error = nullptr) {
  std::string body;
  char buf[7];
  for (;;) {
    const auto n = r.read_body(buf);
    if (!n) {
      if (error) *error = n.error();
      return body;
    }
    if (*n == 0) return body;
    body.append(buf, *n);
  }
}

TEST(ServerTest, RequestBodies) {
  TestServer server([](Answer& w, Request& r) {
    if (r.path == "/echo")
      (void)w.Write("got:" + ReadAll(r));
    else
      (void)w.Write("unread");
  });
  const std::string big(300 * 1024, 'b');
  const struct {
    const char* name;
    std::string request;
    std::string body;
    bool stays_open;
  } cases[] = {
      {"Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world",
       "got:hello world", true},
      {"Chunked",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: x\r\n\r\n",
       "got:hello world", true},
      {"UnreadSmallBodyIsDrained", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       "unread", true},
      {"UnreadChunkedBodyIsDrained",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "unread", true},
      {"UnreadBodyWaitingForContinueCloses",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n", "unread",
       false},
      {"UnreadLargeBodyCloses",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
           big,
       "unread", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(c.request + Get("/next")));
    const auto r = client.ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, c.body);
    if (c.stays_open) {
      EXPECT_EQ(client.ReadResponse()->body, "unread");
    } else {
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(client.WaitClosed());
    }
  }
}

TEST(ServerTest, MalformedChunkedBodyEndsTheConnectionAtOnce) {
  std::mutex mu;
  std::vector<std::string> read_errors;
  TestServer server(
      [&](Answer& w, Request& r) {
        if (r.path != "/echo") return (void)w.Write("unread");
        base::Error error("");
        const std::string body = ReadAll(r, &error);
        std::lock_guard lock(mu);
        read_errors.push_back(error.message());
        (void)w.Write("got:" + body);
      },
      // Only the malformed body may end the connection within the test's wait.
      [](ServerOptions& o) { o.read_timeout = 60s; });
  const std::string bodies[] = {
      "5;a=\"abc\r\nhello\r\n",  // a quoted extension that never closes
      "zz\r\nhello\r\n",
      "5\r\nhello, world\r\n",
      "0\r\nX-Folded: a\r\n b\r\n",
  };
  for (const std::string_view path : {"/echo", "/"}) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(fmt::format("{} {}", path, body));
      auto client = server.Connect();
      ASSERT_TRUE(client.Send(fmt::format(
          "POST {} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n{}", path, body)));
      const auto r = client.ReadResponse();
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      EXPECT_TRUE(client.WaitClosed(5s));
    }
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(read_errors, testing::Each(testing::StartsWith("http: malformed request body: ")));
  EXPECT_EQ(read_errors.size(), std::size(bodies));
}

TEST(ServerTest, ClientLeavingMidAnswerFailsTheWritesOfThatConnectionOnly) {
  std::mutex mu;
  std::string write_error;
  TestServer server(
      [&](Answer& w, Request& r) {
        if (r.path != "/huge") {
          (void)w.Write("small");
          return;
        }
        const std::string piece(64 * 1024, 'h');
        for (int i = 0; i < 16 * 1024; ++i) {
          if (auto written = w.Write(piece); !written) {
            std::lock_guard lock(mu);
            write_error = written.error().message();
            return;
          }
        }
      },
      [](ServerOptions& o) {
        // Only the client's leaving may end the answer, however slow the machine.
        o.write_timeout = std::chrono::seconds(60);
      });
  {
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(Get("/huge")));
    EXPECT_THAT(client.ReadFor(100ms), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }  // gone, with the answer far from complete
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(mu);
      if (!write_error.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(write_error, MatchesRegex("write tcp .*: (broken pipe|connection reset by peer)"));
  }
  EXPECT_EQ(server.Exchange(Get("/")).body, "small");
}

TEST(ServerTest, ExpectContinueIsSentWhenTheHandlerReads) {
  TestServer server([](Answer& w, Request& r) { (void)w.Write("got:" + ReadAll(r)); });
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  const auto interim = client.ReadResponse();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.Send("body"));
  EXPECT_EQ(client.ReadResponse()->body, "got:body");
}

TEST(ServerTest, ReadDeadlineClosesWithoutAnswer) {
  TestServer server(EchoHandler, [](ServerOptions& o) { o.read_timeout = 300ms; });
  const std::string partial[] = {
      "",                               // connects and sends nothing
      "GET / HTTP/1.1\r\nHost: t\r\n",  // header never ends
  };
  for (const auto& bytes : partial) {
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(bytes));
    std::string received;
    EXPECT_TRUE(client.WaitClosed(5s, &received));
    EXPECT_EQ(received, "");
  }
}

// The request line, the header and the body must all have arrived by the
// read deadline, which runs from the request's start: a body still short
// then gets no answer, however early or late its header came and whoever
// was waiting for it (the loop, or a handler that reads it).
TEST(ServerTest, BodyNotInByTheReadDeadlineGetsNoAnswer) {
  std::mutex mu;
  std::vector<std::string> read_errors;  // one per handler run; "" when it read no body
  TestServer server(
      [&](Answer& w, Request& r) {
        base::Error error("");
        if (r.path == "/read") ReadAll(r, &error);
        {
          std::lock_guard lock(mu);
          read_errors.push_back(error.message());
        }
        (void)w.Write("late");
      },
      [](ServerOptions& o) { o.read_timeout = 400ms; });
  const std::string length_body = "Content-Length: 10\r\n\r\nhalf";
  const std::string chunked_body = "Transfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n";
  struct Case {
    const char* name;
    bool kept_alive;                  // the request follows an answer on its connection
    std::chrono::milliseconds pause;  // before the request
    std::string request;
    const char* read_error;  // of its handler; null when none runs
    std::string received;    // all that the client gets of it before the close
  };
  const Case cases[] = {
      {"body awaited on the loop", false, 0ms, "POST /read HTTP/1.1\r\nHost: t\r\n" + length_body,
       nullptr, ""},
      {"the same, header late in the read time", false, 250ms,
       "POST /read HTTP/1.1\r\nHost: t\r\n" + length_body, nullptr, ""},
      {"the same, on a kept-alive connection", true, 250ms,
       "POST /read HTTP/1.1\r\nHost: t\r\n" + length_body, nullptr, ""},
      {"chunked body the handler reads", false, 0ms,
       "POST /read HTTP/1.1\r\nHost: t\r\n" + chunked_body, "read tcp .*: deadline passed", ""},
      {"chunked body the handler leaves unread", false, 250ms,
       "POST /ignore HTTP/1.1\r\nHost: t\r\n" + chunked_body, "", ""},
      {"body sent after 100 Continue", false, 0ms,
       "POST /read HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n" + length_body,
       "read tcp .*: deadline passed", "HTTP/1.1 100 Continue\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.Connect();
    if (c.kept_alive) {
      ASSERT_TRUE(client.Send(Get("/first")));
      ASSERT_TRUE(client.ReadResponse());
    }
    {
      std::lock_guard lock(mu);
      read_errors.clear();
    }
    std::this_thread::sleep_for(c.pause);
    ASSERT_TRUE(client.Send(c.request));
    std::string received;
    EXPECT_TRUE(client.WaitClosed(5s, &received));
    EXPECT_EQ(received, c.received);
    std::lock_guard lock(mu);
    if (c.read_error == nullptr) {
      EXPECT_THAT(read_errors, testing::IsEmpty());
    } else {
      EXPECT_THAT(read_errors, testing::ElementsAre(MatchesRegex(c.read_error)));
    }
  }
}

// With several loops a lone connection's handler runs on its loop's
// thread; with one, that loop must stay free to accept, so the handler runs
// on a thread of its own and the connection comes back to the loop idle.
TEST(ServerTest, IdleConnectionClosesAfterIdleTimeout) {
  const struct {
    const char* name;
    void (*tune)(ServerOptions&);
  } cases[] = {
      {"a loop per CPU",
       [](ServerOptions& o) {
         o.idle_timeout = 300ms;
         o.read_timeout = 5s;
       }},
      {"one loop",
       [](ServerOptions& o) {
         o.idle_timeout = 300ms;
         o.read_timeout = 5s;
         o.loop_threads = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(EchoHandler, c.tune);
    auto client = server.Connect();
    ASSERT_TRUE(client.Send(Get("/a")));
    EXPECT_EQ(client.ReadResponse()->body, "/a");
    // Within the idle time-out, the connection still serves.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(client.Send(Get("/b")));
    EXPECT_EQ(client.ReadResponse()->body, "/b");
    std::string received;
    EXPECT_TRUE(client.WaitClosed(5s, &received));
    EXPECT_EQ(received, "");
  }
}

TEST(ServerTest, WriteDeadlineFailsLateWrites) {
  std::mutex mu;
  std::string write_error;
  TestServer server(
      [&](Answer& w, Request&) {
        std::this_thread::sleep_for(400ms);
        const auto r = w.Write(std::string(10000, 'x'));
        std::lock_guard lock(mu);
        write_error = r ? "" : r.error().message();
      },
      [](ServerOptions& o) { o.write_timeout = 200ms; });
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(Get("/")));
  std::string received;
  EXPECT_TRUE(client.WaitClosed(5s, &received));
  EXPECT_EQ(received, "");
  std::lock_guard lock(mu);
  EXPECT_THAT(write_error, HasSubstr(": deadline passed"));
}

TEST(ServerTest, ExceptionEndsOnlyItsConnectionWithOneLogLine) {
  TestServer server([](Answer& w, Request& r) {
    if (r.path == "/throw") {
      (void)w.Write("partial");
      throw std::runtime_error("boom");
    }
    (void)w.Write("fine");
  });
  auto other = server.Connect();
  ASSERT_TRUE(other.Send(Get("/before")));
  EXPECT_EQ(other.ReadResponse()->body, "fine");

  testing::internal::CaptureStderr();
  auto client = server.Connect();
  ASSERT_TRUE(client.Send(Get("/throw")));
  std::string received;
  EXPECT_TRUE(client.WaitClosed(5s, &received));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(received, "");
  EXPECT_THAT(log, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "http: exception serving 127\\.0\\.0\\.1:[0-9]+: boom\n"));

  ASSERT_TRUE(other.Send(Get("/after")));
  EXPECT_EQ(other.ReadResponse()->body, "fine");
}

TEST(ServerTest, LateSetStatusIsDroppedWithAWarning) {
  TestServer server([](Answer& w, Request&) {
    (void)w.Write("<html>partial page ");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");  // too late: no effect
    w.SetStatus(500);
    (void)w.Write("render failed\n");
  });
  testing::internal::CaptureStderr();
  const auto r = server.Exchange(Get("/"));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>partial page render failed\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(log, MatchesRegex("[0-9/]{10} [0-9:]{8} http: status 500 dropped: "
                                "the answer already has status 200\n"));
}

TEST(ServerTest, StatusesAndDeclaredLengths) {
  TestServer server([](Answer& w, Request& r) {
    if (r.path == "/404") {
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.SetStatus(404);
      (void)w.Write("404 page not found\n");
    } else if (r.path == "/204") {
      w.SetStatus(204);
      EXPECT_FALSE(w.Write("no"));
    } else if (r.path == "/599") {
      w.SetStatus(599);
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "5000");
      (void)w.Write(std::string(5000, 'd'));
      EXPECT_FALSE(w.Write("more"));
    } else if (r.path == "/short") {
      w.Header().Set("Content-Length", "10");
      (void)w.Write("abc");
    } else if (r.path == "/split") {
      w.Header().Set("X-Split", "a\r\nSet-Cookie: evil=1");
      w.Header().Set("Bad Name", "x");
    }
  });
  auto r = server.Exchange(Get("/404"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.reason, "Not Found");
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  r = server.Exchange(Get("/204"));
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.headers.Has("Content-Length"));

  r = server.Exchange(Get("/599"));
  EXPECT_EQ(r.status, 599);
  EXPECT_EQ(r.reason, "status code 599");

  r = server.Exchange(Get("/declared"));
  EXPECT_EQ(r.headers.Get("Content-Length"), "5000");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.body.size(), 5000u);

  auto client = server.Connect();
  ASSERT_TRUE(client.Send(Get("/short")));
  std::string received;
  EXPECT_TRUE(client.WaitClosed(5s, &received));  // ends the truncated body
  EXPECT_THAT(received, HasSubstr("\r\n\r\nabc"));

  r = server.Exchange(Get("/split"));
  EXPECT_EQ(r.headers.Get("X-Split"), "a  Set-Cookie: evil=1");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  EXPECT_FALSE(r.headers.Has("Bad Name"));
}

TEST(ServerTest, ListenOnTakenPortNamesCallAndReason) {
  TestServer first(EchoHandler);
  ServerOptions options;
  options.address = "127.0.0.1:" + std::to_string(first.port());
  options.handler = EchoHandler;
  Server second(options);
  const auto r = second.Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                     ": bind: address already in use");

  options.address = "127.0.0.1";
  EXPECT_EQ(Server(options).Listen().error().message(),
            "listen tcp: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace http
