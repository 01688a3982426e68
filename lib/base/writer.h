// Writer: a sink of bytes, such as an HTTP response body.
//
// The template engine renders into a Writer; the HTTP layer's response
// writer is one. A Writer is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of `data`, or returns the failure (for instance a client
  // that has gone, or a write deadline that has passed). After a failure,
  // later writes fail too.
  virtual Result<> Write(std::string_view data) = 0;
};

// A Writer that appends to a string; for tests and small buffers.
class StringWriter final : public Writer {
 public:
  Result<> Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  const std::string& str() const { return out_; }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// A Writer that only counts what it is given; for measuring output.
class CountingWriter final : public Writer {
 public:
  Result<> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

}  // namespace base
