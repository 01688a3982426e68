// Error: the failure value of every operation that can fail.
//
// An Error carries the text that reaches whoever asked (a log line, or the
// body of an error answer) and a code that says what kind of failure it is.
// Callers that must tell failures apart branch on the code, never on the
// text. Two codes are acted on:
//   kNotFound             the article page answers 404 instead of 500;
//   kUnusableConnection   the SQL layer runs a step again on a new
//                         connection when the old one failed it before
//                         anything was done.
// The others only say what kind of failure it was, for tests and for whoever
// reads the text; no caller branches on them, and a new code is added only
// for a caller that will. The code never changes the text. Texts never end
// in a line feed. Results that can fail are std::expected<T, base::Error>.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// Where in a text file a failure was found: the file as its reader named
// it, and the line and column counted from 1 (0: not known).
struct Place {
  std::string file;
  int line = 0;
  int column = 0;

  // "FILE:LINE:COLUMN", with only the parts that are known.
  std::string ToString() const {
    std::string s = file;
    if (line > 0) s.append(":").append(std::to_string(line));
    if (line > 0 && column > 0) s.append(":").append(std::to_string(column));
    return s;
  }
  friend bool operator==(const Place&, const Place&) = default;
};

class Error {
 public:
  explicit Error(std::string message) : Error(ErrorCode::kFailed, std::move(message)) {}
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  // A failure found at `place`. The message is `prefix`, the place, ": " and
  // `reason`: At(kTemplate, "template: ", {"home.html", 3, 14}, "unclosed
  // action") reads "template: home.html:3:14: unclosed action".
  static Error At(ErrorCode code, std::string_view prefix, Place place, std::string_view reason) {
    std::string message(prefix);
    message.append(place.ToString()).append(": ").append(reason);
    Error e(code, std::move(message));
    e.reason_at_ = e.message_.size() - reason.size();
    e.place_ = std::move(place);
    return e;
  }

  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // Where the failure was found; empty for one that belongs to no file.
  const std::optional<Place>& place() const { return place_; }
  // What was found there: the message without its prefix and place; the
  // whole message for a failure without a place.
  std::string_view reason() const { return std::string_view(message_).substr(reason_at_); }

  // Adds `more` to the end of the text, and so of the reason: the
  // circumstances the failure was met in (" (on a day without articles)").
  void Append(std::string_view more) { message_ += more; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorCode code_;
  std::string message_;
  std::optional<Place> place_;
  std::size_t reason_at_ = 0;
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
