// The operating system's texts for failures of its calls, as the failure
// texts of the network layers carry them: in lower case, since they stand
// inside a longer text ("... failed: connection refused").
#pragma once

#include <netdb.h>
#include <string.h>

#include <string>

#include "lib/base/ascii.h"

namespace base {

// The reason for an errno value: "connection refused", "broken pipe".
inline std::string SystemErrorText(int err) {
  char buf[256];
  return AsciiLower(::strerror_r(err, buf, sizeof buf));  // GNU: returns the text
}

// The reason for a getaddrinfo result: "name or service not known".
inline std::string ResolverErrorText(int rc) { return AsciiLower(::gai_strerror(rc)); }

}  // namespace base
