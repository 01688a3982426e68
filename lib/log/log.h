// The standard log line: "YYYY/MM/DD HH:MM:SS message" in local time, on
// standard error. Each line goes out in one write, so lines from several
// threads never interleave.
#pragma once

#include <string>
#include <string_view>

#include "lib/time/time.h"

namespace logging {

// "2026/12/21 09:41:27 " for `t` in its own zone (the prefix of a line).
std::string Prefix(const timeutil::Time& t);

// Writes one line with the current local time.
void Line(std::string_view message);

// Writes one line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace logging
