#include "lib/http/response.h"

#include <fmt/format.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "lib/http/chars.h"
#include "lib/http/handler.h"
#include "lib/http/sniff.h"
#include "lib/http/token_list.h"
#include "lib/log/log.h"

namespace http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Framed bytes are sent once this many have gathered.
constexpr std::size_t kSendBytes = 4096;
// A piece of a body up to this long is copied, and goes out in one send with
// the framing around it (its chunk's size line and end) rather than in a
// send of its own: a copy of a few KiB costs less than a second send and a
// second wake-up of the reader.
constexpr std::size_t kCopyBytes = 64 * 1024;

// False for 1xx, 204 and 304, whose answers end with the header.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

template <class Buffers>
void Append(std::string& out, const Buffers& buffers) {
  for (const auto b : beast::buffers_range_ref(buffers))
    out.append(static_cast<const char*>(b.data()), b.size());
}

bool IsFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

// Whether the comma-separated list `value` holds `token`.
bool HasToken(std::string_view value, std::string_view token) {
  bool found = false;
  ForEachListElement(value,
                     [&](std::string_view item) { found = found || EqualFold(item, token); });
  return found;
}

std::optional<std::uint64_t> ParseLength(std::string_view s) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::string HttpDateNow() {
  // Each thread keeps its own text and formats it again only when the second changes, so no lock
  // is needed.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(cached, sizeof cached, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return cached;
}

// The sink is held by reference and must outlive this object.
ServerResponse::ServerResponse(ResponseSink& sink, ResponseContext context)
    : sink_(sink), context_(context), keep_alive_(context.keep_alive) {}

void ServerResponse::SetStatus(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("http: status {} is outside 100..999", status));
  }
  if (status_ != 0) {
    logging::Line(
        fmt::format("http: status {} dropped: the answer already has status {}", status, status_));
    return;
  }
  status_ = status;
  fixed_ = header_;
  if (const auto length = fixed_.Get("Content-Length")) {
    declared_length_ = ParseLength(*length);
    if (!declared_length_) fixed_.Del("Content-Length");
  }
}

base::Result<> ServerResponse::Write(std::string_view data) {
  if (failure_) return Failed();
  if (ended_) return base::Fail("http: write after the answer ended");
  if (status_ == 0) SetStatus(200);
  if (!BodyAllowed(status_)) {
    return base::Fail("http: the status of this answer allows no body");
  }
  if (declared_length_ && data.size() > *declared_length_ - written_) {
    return base::Fail("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  if (!header_sent_) {
    if (held_.size() + data.size() <= kHoldBytes) {
      held_.append(data);
      return {};
    }
    SendHeader(false, data);
  }
  if (held_.size() + data.size() <= kHoldBytes) {
    held_.append(data);
  } else {
    if (auto r = Frame(held_); !r) return r;
    held_.clear();
    if (data.size() >= kHoldBytes) {
      if (auto r = Frame(data); !r) return r;
    } else {
      held_.assign(data);
    }
  }
  return out_.size() >= kSendBytes ? Flush() : base::Result<>{};
}

base::Result<> ServerResponse::End() {
  if (failure_) return Failed();
  if (std::exchange(ended_, true)) return {};
  if (status_ == 0) SetStatus(200);
  if (!header_sent_) {
    SendHeader(true, {});
  }
  if (auto r = Frame(held_); !r) return r;
  held_.clear();
  if (framing_ == Framing::kChunked) Append(out_, bhttp::make_chunk_last());
  if (declared_length_ && written_ < *declared_length_ && !context_.head) {
    keep_alive_ = false;  // the client waits for bytes that never come
  }
  return Flush();
}

void ServerResponse::SendHeader(bool complete, std::string_view more) {
  header_sent_ = true;
  // Asked before the Connection field is chosen below, since the answer may rule out keep-alive.
  if (!sink_.BeforeHeader()) keep_alive_ = false;
  Headers& h = fixed_;
  h.Del("Transfer-Encoding");  // the framing is decided here
  if (const auto c = h.Get("Connection"); c && HasToken(*c, "close")) keep_alive_ = false;
  if (!h.Has("Date")) h.Set("Date", HttpDateNow());

  const bool body_allowed = BodyAllowed(status_);
  // written_ already counts the bytes in `more`, so this also holds when the first write overflows
  // an empty hold.
  if (body_allowed && written_ > 0 && !h.Has("Content-Type")) {
    std::string start = held_.substr(0, kSniffLen);
    start.append(more.substr(0, kSniffLen - start.size()));
    h.Set("Content-Type", SniffContentType(start));
  }

  if (!body_allowed || context_.head) {
    framing_ = Framing::kNone;
    // A HEAD answer gets the measured length only if the body ended within the hold; otherwise the
    // total is not yet known.
    if (body_allowed && complete && !declared_length_ && written_ > 0) {
      h.Set("Content-Length", std::to_string(written_));
    }
  } else if (declared_length_) {
    framing_ = Framing::kLength;
  } else if (complete) {
    framing_ = Framing::kLength;
    h.Set("Content-Length", std::to_string(written_));
  } else if (context_.version >= 11) {
    framing_ = Framing::kChunked;
    h.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
    keep_alive_ = false;
  }

  // HTTP/1.1 connections persist by default and HTTP/1.0 ones close, so only the departure from
  // the default is stated.
  if (!keep_alive_) {
    if (context_.version >= 11) h.Set("Connection", "close");
  } else if (context_.version < 11) {
    h.Set("Connection", "keep-alive");
  }

  // The status line and the fields, in the order they were set.
  const std::string_view reason = StatusText(status_);
  // WriteHeader admits only 100 to 999, so there are exactly three digits: 404 gives 4, 0 and 4.
  const char digits[] = {char('0' + status_ / 100), char('0' + status_ / 10 % 10),
                         char('0' + status_ % 10)};
  out_.append("HTTP/1.1 ").append(digits, 3).push_back(' ');
  if (reason.empty()) {
    out_.append("status code ").append(digits, 3);
  } else {
    out_.append(reason);
  }
  out_.append("\r\n");
  for (const auto& [name, value] : h.fields()) {
    if (!IsFieldName(name)) continue;
    // Where the value starts, past the name and ": ", so that only the value is rewritten.
    const std::size_t at = out_.size() + name.size() + 2;
    out_.append(name).append(": ").append(value);
    // A line break would end the field early.
    std::replace_if(
        out_.begin() + static_cast<std::ptrdiff_t>(at), out_.end(),
        [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out_.append("\r\n");
  }
  out_.append("\r\n");
}

base::Result<> ServerResponse::Frame(std::string_view body) {
  // An empty piece must not be framed: a chunk of size zero would end the body.
  if (body.empty() || framing_ == Framing::kNone) return {};
  if (framing_ == Framing::kChunked) Append(out_, bhttp::chunk_header(body.size()));
  if (body.size() > kCopyBytes) {
    // The header and the chunk's size line in out_ must reach the client before the body, which
    // bypasses out_.
    if (auto r = Flush(); !r) return r;
    if (auto r = sink_.Send(body); !r) {
      failure_ = r.error();
      keep_alive_ = false;
      return r;
    }
  } else {
    out_.append(body);
  }
  if (framing_ == Framing::kChunked) Append(out_, bhttp::chunk_crlf());
  return {};
}

base::Result<> ServerResponse::Flush() {
  if (out_.empty()) return {};
  auto r = sink_.Send(out_);
  // Cleared on failure too; failure_ then stops later writes.
  out_.clear();
  if (!r) {
    failure_ = r.error();
    keep_alive_ = false;
  }
  return r;
}

}  // namespace http::detail
