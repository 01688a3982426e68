// Server: an HTTP/1.0 and HTTP/1.1 server over plain TCP.
//
//   http::Server server({.address = "127.0.0.1:8080", .handler = router});
//   base::Result<> r = server.Run();  // returns only on failure
//   logging::Fatal(r.error().message());
//
// Connections are served by a few event-loop threads (about one per CPU):
// a connection that waits between requests, or whose request head is still
// arriving, costs its socket and a small buffer, and no thread. The loops
// read and parse the requests, route them through `dispatch` when one is
// set, and write the answers that run no handler (the dispatcher's own, and
// every refusal of the server) themselves. A request that needs a handler
// runs it on a thread of its own for the handler's duration, so a handler
// may block without holding up any other request; requests on one
// connection are still answered one after another (pipelined requests in
// order). A thread whose handler has returned waits a few seconds for the
// next one before it ends, so under load requests seldom pay for starting a
// thread; thread-local values of a handler may therefore outlive its
// request. Requests that the server cannot accept (malformed,
// too large a header, an HTTP/1.1 request without Host, an unsupported
// transfer coding or version, a bad percent-escape in the target) are
// answered by the server itself with a short plain-text error and the
// connection is closed; they never reach the dispatcher or the handler.
//
// Time-outs: the whole request (line, header and body) must arrive within
// `read_timeout` of its start, or the connection is closed without an
// answer; the handler's work and the writing of the answer must end within
// `write_timeout` of the end of the header; an idle keep-alive connection is
// closed when the next request has not begun within `idle_timeout`.
//
// Thread safety: Listen, Serve and Run are called by one thread;
// Close and port() may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace http {
namespace detail {
class EventLoop;
class ThreadCache;
}  // namespace detail

struct ServerOptions {
  // "host:port"; the host a numeric IPv4 or IPv6 address ("[::1]:80") or a
  // name, empty for every interface. Port 0 picks a free port.
  std::string address = "127.0.0.1:8080";
  // Called for every accepted request when `dispatch` is not set.
  Handler handler;
  // When set, routes every accepted request on the event loop; see
  // Dispatcher in handler.h. A request whose body has not yet arrived in
  // full is routed on the handler's thread instead, so that routing never
  // waits for it.
  Dispatcher dispatch;
  std::chrono::milliseconds read_timeout{15'000};
  std::chrono::milliseconds write_timeout{15'000};
  std::chrono::milliseconds idle_timeout{15'000};
  // Largest request line plus header, in bytes; a larger one gets 431.
  std::size_t max_header_bytes = 1'048'576 + 4'096;
  // Delay before retrying after a transient accept failure: starts here,
  // doubles on each further failure, never exceeds the cap.
  std::chrono::milliseconds accept_backoff_start{5};
  std::chrono::milliseconds accept_backoff_max{1'000};
  // Event-loop threads; 0 for one per CPU that the process may run on.
  std::size_t loop_threads = 0;
  // Stack of each handler thread. Handlers run on it (template rendering,
  // the database client), so it is sized for them.
  std::size_t thread_stack_bytes = 512 * 1024;
  // How long a handler thread whose handler has returned waits for the
  // next one, and how many threads may wait at once. A time of 0 ends every
  // thread with its handler.
  std::chrono::milliseconds thread_park_time{5'000};
  std::size_t max_parked_threads = 128;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Close(), then waits until every connection has ended (a running
  // handler first returns) and every thread of the server with it.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Failure texts take the form
  // "listen tcp 127.0.0.1:8080: bind: address already in use".
  base::Result<> Listen();
  // The port the socket is bound to (useful after binding port 0); 0 before
  // Listen.
  int port() const;
  // Accepts connections until accepting fails with a failure that is not
  // transient, or until Close; returns that failure. Transient failures
  // (out of file descriptors or memory, interrupted, aborted, timed out)
  // are logged and retried after the back-off delay.
  base::Result<> Serve();
  // Listen, then Serve.
  base::Result<> Run();

  // Stops accepting (Serve then returns "http: server stopped by Close")
  // and cuts every open connection. A handler that is running is not
  // interrupted; its writes fail from then on. Parked handler threads end.
  // Idempotent.
  void Close();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<detail::ThreadCache> threads_;
  std::vector<std::unique_ptr<detail::EventLoop>> loops_;  // started by Serve
};

}  // namespace http
