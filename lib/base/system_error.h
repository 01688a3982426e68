// The operating system's texts for failures of its calls, as the failure
// texts of the network layers carry them: in lower case, since they stand
// inside a longer text ("... failed: connection refused").
#pragma once

#include <netdb.h>
#include <string.h>

#include <string>

namespace base {

namespace detail {
inline std::string LowerCased(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return text;
}
}  // namespace detail

// The reason for an errno value: "connection refused", "broken pipe".
inline std::string SystemErrorText(int err) {
  char buf[256];
  return detail::LowerCased(::strerror_r(err, buf, sizeof buf));  // GNU: returns the text
}

// The reason for a getaddrinfo result: "name or service not known".
inline std::string ResolverErrorText(int rc) { return detail::LowerCased(::gai_strerror(rc)); }

}  // namespace base
