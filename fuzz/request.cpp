// Raw bytes from a client through one HTTP connection and the router.
//
// The input is everything a client sends on one connection (then it stops
// sending); the connection is served in full over a socket pair with the
// site's two routes behind it, through the same steps as on the server's
// event loop, and everything that comes back is parsed.
// What must hold for any input:
//   - a request reaches the router only with a well-formed target and
//     header (no CR, LF or NUL in a field, one valid Host on HTTP/1.1, no
//     asterisk-form target);
//   - the answer stream is a sequence of well-formed responses, one for
//     every request the router saw, in order, each with a Date; a HEAD
//     answer has no body, and "OPTIONS *" is answered by the layer itself
//     with an empty body;
//   - nothing follows an answer that closes the connection, nor a refusal
//     by the HTTP layer itself, so no request smuggled behind a refused one
//     is ever answered;
//   - a redirect's Location is a target that parses and is clean, so
//     following it never redirects again;
//   - the connection ends by itself once the client has stopped sending.
#include "lib/http/request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/connection.h"
#include "lib/http/headers.h"
#include "lib/http/server.h"
#include "lib/http/target.h"
#include "lib/router/path.h"
#include "lib/router/router.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "request fuzz: %s\n%.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// Methods of the requests that reached the router, in order.
thread_local std::deque<std::string> g_served;

void CheckRequest(const http::Request& req) {
  if (!IsToken(req.method)) Fail("a request with a bad method reached the router", req.method);
  for (unsigned char c : req.target)
    if (c <= 0x20 || c == 0x7F)
      Fail("a target with a space or control byte reached the router", req.target);
  if (req.target == "*") Fail("an asterisk-form target reached the router", req.method);
  int hosts = 0;
  for (const auto& [name, value] : req.headers.fields()) {
    if (!IsToken(name)) Fail("a field name that is not a token reached the router", name);
    if (HasLineBreakOrNul(value))
      Fail("a field value with CR, LF or NUL reached the router", value);
    if (!http::EqualFold(name, "Host")) continue;
    ++hosts;
    if (!http::IsValidHost(value)) Fail("an invalid Host reached the router", value);
  }
  if (req.version == 11 && hosts != 1)
    Fail("an HTTP/1.1 request without exactly one Host was served");
}

const router::Router& SiteRouter() {
  static const router::Router r = [] {
    router::Router r;
    auto home = [](http::Answer& w, http::Request&) {
      (void)w.Write("<!DOCTYPE html><title>home</title>");
    };
    // Reads the body in full, then answers with a body whose length
    // follows the id, on both sides of the layer's hold-back size.
    auto article = [](http::Answer& w, http::Request& req) {
      char buf[4096];
      for (int reads = 0; req.read_body && reads < 1024; ++reads) {
        auto n = req.read_body(buf);
        if (!n || *n == 0) break;
      }
      const std::string& id = req.route_vars["id"];
      const std::size_t len = std::strtoull(id.substr(0, 6).c_str(), nullptr, 10) % 5000;
      if (len % 7 == 0) w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      (void)w.Write(std::string(len, 'a'));
    };
    if (!r.Handle("/", home) || !r.Handle("/{id:[0-9]+}/{slug}", article)) std::abort();
    return r;
  }();
  return r;
}

const http::ServerOptions& Options() {
  static const http::ServerOptions options = [] {
    http::ServerOptions o;
    o.address = "127.0.0.1:0";
    // Routed as the server routes: on the connection's loop step, with
    // only the matched pages run as handlers.
    o.dispatch = [](http::Answer& w, http::Request& req) {
      CheckRequest(req);
      g_served.push_back(req.method);
      return SiteRouter().Match(w, req);
    };
    // Small enough that the fuzzer reaches the limit.
    o.max_header_bytes = 16 * 1024;
    return o;
  }();
  return options;
}

// --- The answer stream -------------------------------------------------

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  std::string_view Line() {
    std::size_t end = s.find("\r\n", i);
    if (end == s.npos) Fail("an answer line without CRLF", s.substr(i, 200));
    std::string_view line = s.substr(i, end - i);
    i = end + 2;
    return line;
  }
  std::string_view Take(std::size_t n) {
    if (s.size() - i < n) Fail("an answer body shorter than its framing says", s.substr(i, 200));
    std::string_view out = s.substr(i, n);
    i += n;
    return out;
  }
  bool Done() const { return i == s.size(); }
};

void CheckRedirect(std::string_view location) {
  http::Request again;
  if (!http::ParseTarget(location, again))
    Fail("a Location that does not parse as a target", location);
  if (router::CleanPath(again.path) != again.path)
    Fail("a Location that redirects again", location);
}

void CheckAnswers(std::string_view out) {
  Cursor c{out};
  while (!c.Done()) {
    std::string_view status_line = c.Line();
    if (!(status_line.starts_with("HTTP/1.1 ") || status_line.starts_with("HTTP/1.0 ")) ||
        status_line.size() < 13 || status_line[12] != ' ')
      Fail("a bad status line", status_line);
    const int status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
    http::Headers h;
    for (std::string_view line; !(line = c.Line()).empty();) {
      std::size_t colon = line.find(": ");
      if (colon == line.npos || !IsToken(line.substr(0, colon))) Fail("a bad answer field", line);
      std::string_view value = line.substr(colon + 2);
      if (value.find('\0') != value.npos) Fail("NUL in an answer field", line);
      h.Add(line.substr(0, colon), value);
    }
    if (status == 100) continue;  // interim answer to Expect: 100-continue
    if (!h.Has("Date")) Fail("an answer without Date", status_line);

    // Answers from the router (200 from the handlers, 301, 404) belong to
    // a served request. The handlers here always give a 200 a Content-Type,
    // so a 200 without one is the layer's own answer to "OPTIONS *"; any
    // other status is the layer refusing the request.
    const bool server_wide = status == 200 && !h.Has("Content-Type");
    const bool served = !server_wide && (status == 200 || status == 301 || status == 404);
    if (server_wide && (h.Get("Content-Length") != "0" || h.Has("Transfer-Encoding")))
      Fail("an answer to OPTIONS * with content", status_line);
    bool head = false;
    if (served) {
      if (g_served.empty()) Fail("more answers than requests that reached the router", status_line);
      head = g_served.front() == "HEAD";
      g_served.pop_front();
    }
    if (status == 301) {
      auto location = h.Get("Location");
      if (!location) Fail("a 301 without Location");
      CheckRedirect(*location);
    }

    const auto te = h.Get("Transfer-Encoding");
    const auto cl = h.Get("Content-Length");
    const auto conn = h.Get("Connection");
    bool until_close = false;
    // A refusal ends the stream, and goes without its body when the
    // refused request was a HEAD.
    const bool refused_head = !served && !server_wide && c.Done();
    if (head || refused_head) {
      // No body, whatever the framing fields say.
    } else if (te) {
      if (*te != "chunked" || cl) Fail("bad framing of an answer", status_line);
      for (;;) {
        std::string_view size_line = c.Line();
        const std::size_t size = std::strtoull(std::string(size_line).c_str(), nullptr, 16);
        c.Take(size);
        if (!c.Line().empty()) Fail("a chunk not followed by CRLF");
        if (size == 0) break;
      }
    } else if (cl) {
      c.Take(std::strtoull(std::string(*cl).c_str(), nullptr, 10));
    } else if (status != 204 && status != 304) {
      until_close = true;
      c.i = out.size();
    }
    const bool closes =
        until_close || (!served && !server_wide) || (conn && http::EqualFold(*conn, "close"));
    if (closes && !c.Done())
      Fail("bytes after an answer that ends the connection", out.substr(c.i, 200));
  }
  if (!g_served.empty()) Fail("a request that reached the router got no answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Fail("socketpair");
  const int client = sv[0], server = sv[1];
  // The whole input fits the socket's buffer, so it is sent before serving.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) Fail("send");
    sent += std::size_t(n);
  }
  shutdown(client, SHUT_WR);

  std::string out;
  std::thread reader([&] {
    char buf[16384];
    ssize_t n;
    while ((n = read(client, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  });
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  g_served.clear();
  {
    http::detail::AnswerBudget budget(Options());
    http::detail::Connection conn(server, Options(), budget, std::chrono::steady_clock::now());
    conn.Serve();
  }
  close(server);
  reader.join();
  close(client);
  CheckAnswers(out);
  return 0;
}
