// ServerOptions: the settings of an http::Server (server.h), apart so that
// the parts of the server that read them need nothing else of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/http/handler.h"

namespace http {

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
  // What the socket has no room for of an answer is held for the event
  // loop to write as the client reads, so that a handler never waits for a
  // client that reads slowly (held_answer.h): in memory up to
  // `held_memory_bytes` over the whole server, beyond that in unlinked
  // temporary files under `spill_dir` up to `held_spill_bytes`, and never
  // more than `max_held_answer_bytes` for one answer. An empty `spill_dir`
  // holds nothing in files. A handler whose answer finds no more room waits
  // for its client, under the write deadline, as the answer goes out.
  std::size_t held_memory_bytes = std::size_t{256} << 20;
  std::string spill_dir = "/tmp";
  std::uint64_t held_spill_bytes = std::uint64_t{16} << 30;
  std::uint64_t max_held_answer_bytes = std::uint64_t{64} << 20;
  // The most of an answer that a socket takes before the client has been
  // sent it (TCP_NOTSENT_LOWAT); the rest is held as above. Without it the
  // kernel queues up to its send buffer's size (megabytes) per socket,
  // outside these budgets, and a thousand clients that never read fill the
  // machine's whole TCP memory: every TCP connection on it, the database
  // sessions' included, then loses segments and waits for retransmission.
  // 0 leaves the kernel's own limit.
  std::size_t socket_unsent_bytes = 128 * 1024;
};

}  // namespace http
