// Error: the failure value of every operation that can fail.
//
// An Error carries one text, the one that reaches whoever asked: a log line,
// or the body of an error answer. Texts never end in a line feed. Results
// that can fail are std::expected<T, base::Error>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for `return base::Fail("...")` inside a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base
