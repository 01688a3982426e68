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
// order). A handler's answer goes out as far as the socket takes it and the
// rest is held for the loops to write (held_answer.h), so that the handler
// returns once its answer is made, however slowly its client reads. A
// thread whose handler has returned waits a few seconds for the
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
#include "lib/http/server_options.h"

namespace http {
namespace detail {
class EventLoop;
class ThreadCache;
}  // namespace detail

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
  // Starts the event loops and accepts connections until accepting fails
  // with a failure that is not transient, or until Close; returns that
  // failure (also when a loop cannot be started). Transient failures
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
  // Under State::mu: starts the event loops.
  base::Result<> StartLoops();

  std::shared_ptr<State> state_;
  std::unique_ptr<detail::ThreadCache> threads_;
  // Started by Serve, under State::mu, which Close takes to cut them.
  std::vector<std::unique_ptr<detail::EventLoop>> loops_;
};

}  // namespace http
