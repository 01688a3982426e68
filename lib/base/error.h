// Error: the failure value of every operation that can fail.
//
// An Error carries the text that reaches whoever asked (a log line, or the
// body of an error answer) and a code that says what kind of failure it is.
// Callers that must tell failures apart branch on the code, never on the
// text: a missing record is a 404 where anything else is a 500, and a step
// whose connection proved unusable may run again on another one. The code
// never changes the text. Texts never end in a line feed. Results that can
// fail are std::expected<T, base::Error>.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

enum class ErrorCode {
  kFailed,              // nothing more specific is known or needed
  kNotFound,            // the record asked for does not exist
  kUnusableConnection,  // the session ended or cannot be written to; a step that
                        // met it before doing anything may run on another one
  kServer,              // a failure that the peer (the database server) reported
  kProtocol,            // the peer broke the protocol; the session is not used again
  kScan,                // a stored value could not be read into its destination
  kTemplate,            // a template could not be parsed, escaped or executed
  kIO,                  // a read, a write or a connection of a socket or file failed
};

class Error {
 public:
  explicit Error(std::string message) : Error(ErrorCode::kFailed, std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for `return base::Fail("...")` inside a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return std::unexpected<Error>(Error(code, std::move(message)));
}

}  // namespace base
