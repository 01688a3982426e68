// Failure: the failure value of the PostgreSQL client.
//
// Besides its text, a failure tells whether the connection it arose on can
// no longer be used (the server ended the session, closed the socket, or a
// write failed before any byte of it went out); the SQL layer runs such a
// step again on another connection. A connection that failed in any other
// way mid-conversation is marked broken by its owner and not reused, but the
// step is not repeated.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pg {

struct Failure {
  std::string message;  // one line, no trailing line feed
  bool unusable = false;
};

template <class T = void>
using Result = std::expected<T, Failure>;

// `text` from the server as one line: line breaks inside become spaces,
// trailing ones go.
inline std::string OneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

inline std::unexpected<Failure> Fail(std::string message, bool unusable = false) {
  return std::unexpected<Failure>(Failure{std::move(message), unusable});
}

}  // namespace pg
