/*
 * Puts a timestamp in front of a message and writes the line straight to standard error, with no
 * buffer in between.
 */
#include "lib/log/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace logging {

std::string Prefix(const timeutil::Time& t) {
  const timeutil::Civil c = timeutil::ToCivil(t);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

void Line(std::string_view message) {
  std::string line = Prefix(timeutil::Now());
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    // A short write goes on where it stopped, and a signal only repeats the call; after another
    // error the rest of the line is dropped.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Fatal(std::string_view message) {
  Line(message);
  std::fflush(nullptr);  // standard output may be a pipe with lines still buffered
  // _Exit runs no static destructors or atexit handlers.
  std::_Exit(1);
}

}  // namespace logging
