/*
 * Sends one request over a fresh loopback connection, reads until the server closes, and takes the
 * answer apart into status, headers and body. Fetch builds the request text and hands it to
 * Exchange, which does the socket work and the parsing and calls decodeChunked last. Failures come
 * back as error results, while a 404 or 500 is an ordinary Response.
 */
#include "tests/e2e/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace e2e {

namespace {

// Takes a size line in hex, then that many bytes and their closing CRLF, until a chunk of size 0.
// With "5\r\nhello\r\n0\r\n\r\n", eol is 1, size is 5, "hello" is appended, and the zero chunk
// returns it. Trailer lines after the zero chunk are not read.
base::Result<std::string> decodeChunked(std::string_view in) {
  std::string out;
  for (;;) {
    std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return base::Fail("chunked body: no size line");
    std::size_t size = std::strtoull(std::string(in.substr(0, eol)).c_str(), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (size == 0) return out;
    if (in.size() < size + 2) return base::Fail("chunked body: cut off");
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

base::Result<Response> Exchange(std::string_view request, bool head, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  timeval tv{30, 0};  // a hung server fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so it is kept first.
    int err = errno;
    close(fd);
    return base::Fail(std::string("connect: ") + std::strerror(err));
  }
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send is not an error yet: the server may have answered early and closed, and that
    // answer is still read below.
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  Response r;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return base::Fail("no answer within 30 s");
    }
    if (n == 0) break;
    r.raw.append(buf, std::size_t(n));
  }
  close(fd);

  std::size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos) return base::Fail("answer without a complete header: " + r.raw);
  // Keeps the CRLF of the last header line, so the loop below finds a line end for every header.
  std::string_view head_text = std::string_view(r.raw).substr(0, end + 2);
  std::size_t eol = head_text.find("\r\n");
  r.status_line = std::string(head_text.substr(0, eol));
  // "HTTP/1.1 200" is 12 characters, with the code at offset 9.
  if (r.status_line.size() < 12) return base::Fail("bad status line: " + r.status_line);
  r.status = std::atoi(r.status_line.c_str() + 9);
  for (std::size_t pos = eol + 2; pos < head_text.size();) {
    std::size_t next = head_text.find("\r\n", pos);
    std::string_view line = head_text.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(line.substr(0, colon), value);
    pos = next + 2;
  }
  r.body = r.raw.substr(end + 4);
  // The answer to HEAD may announce chunked without sending a body, and decoding that would fail
  // for want of a size line.
  if (!head && http::EqualFold(r.headers.Get("Transfer-Encoding").value_or(""), "chunked")) {
    auto decoded = decodeChunked(r.body);
    if (!decoded) return std::unexpected(decoded.error());
    r.body = *decoded;
  }
  return r;
}

base::Result<Response> Fetch(std::string_view method, std::string_view target,
                             std::string_view extra) {
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n" +
                    std::string(extra) + "\r\n";
  return Exchange(req, method == "HEAD");
}

}  // namespace e2e
