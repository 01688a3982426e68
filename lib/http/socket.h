// Socket I/O with deadlines, on a non-blocking descriptor that someone else
// owns (a connection's socket belongs to its event loop's entry, which
// closes it when the connection ends; see event_loop.cpp).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace http::detail {

using Clock = std::chrono::steady_clock;

// base::SystemErrorText ("address already in use"), except that a deadline
// that passed (ETIMEDOUT) reads "deadline passed".
std::string ErrnoText(int err);

// "127.0.0.1:8080", "[::1]:8080".
std::string FormatAddress(const sockaddr* addr, socklen_t len);
std::string LocalAddress(int fd);
std::string PeerAddress(int fd);

// Waits for `events` (poll's POLLIN, POLLOUT) on `fd` until `deadline`;
// 0 when ready (or in an error state that the next call reports), else the
// errno value (ETIMEDOUT for the deadline).
int WaitFor(int fd, short events, Clock::time_point deadline);

}  // namespace http::detail
