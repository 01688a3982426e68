/*
 * Parses one request at a time from bytes that arrive in pieces, using Beast for the grammar and
 * adding stricter checks of its own. Reset binds the parser to a Request; ParseHeader is then
 * called with the received bytes, from their start each time, until it reports done or rejected.
 * Callbacks fill the Request during that parse, and the finished header is checked before it is
 * accepted. After that ParseBody streams the body into the caller's buffers until BodyDone: Beast
 * counts off a body with a length, while a chunked one goes to ChunkedDecoder.
 */
#include "lib/http/request_parser.h"

// GCC 12 with sanitizers misreads Beast's boost::optional members as
// possibly uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/http/chunked.h"
#include "lib/http/target.h"
#include "lib/http/token_list.h"

namespace http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// Converts between two string view types without copying; the result lives only as long as the
// bytes behind `s`.
std::string_view View(beast::string_view s) { return {s.data(), s.size()}; }

// Beast's parser, delivering the header into a Request and the body into
// whatever output the current ParseBody call offers.
class BeastParser final : public bhttp::basic_parser<true> {
 public:
  explicit BeastParser(Request& req) : req_(req) {}

  // Not owned; the Request must outlive the parser, which writes to it from the callbacks.
  Request& req_;
  // Counted here because Headers::Get shows only the first field of a name and would hide a second
  // Host.
  int host_fields = 0;
  bool has_content_length = false;
  std::vector<std::string> codings;  // of every Transfer-Encoding field, in order
  std::string expect;
  // The unfilled rest of the caller's buffer and the bytes written to it; ParseBody sets both anew
  // before each put.
  std::span<char> out;
  std::size_t produced = 0;

 private:
  // Copies the strings, since Beast's views point into the receive buffer.
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     error_code&) override {
    req_.headers.Add(View(name), View(value));
    switch (f) {
      case bhttp::field::host:
        ++host_fields;
        break;
      case bhttp::field::content_length:
        has_content_length = true;
        break;
      case bhttp::field::transfer_encoding: {
        // The codings, without their parameters.
        ForEachListElement(View(value), [&](std::string_view coding) {
          // Without a ";" find gives npos and the whole element stays. "gzip ;x=1" is cut to "gzip
          // " and then trimmed to "gzip", so that later comparisons match.
          coding = coding.substr(0, coding.find(';'));
          while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t'))
            coding.remove_suffix(1);
          codings.emplace_back(coding);
        });
        break;
      }
      case bhttp::field::expect:
        expect.assign(value.data(), value.size());
        break;
      default:
        break;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return Copy(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return Copy(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Copies what fits and reports need_buffer for the rest, which stops Beast with the remainder
  // unconsumed. With 4 bytes of room and a body piece of 10, it copies 4, returns 4, and the other
  // 6 come again in the next ParseBody. The check for zero keeps memcpy away from the null pointer
  // of an empty span.
  std::size_t Copy(beast::string_view body, error_code& ec) {
    const std::size_t n = std::min(out.size(), body.size());
    if (n > 0) std::memcpy(out.data(), body.data(), n);
    out = out.subspan(n);
    produced += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }
};

HeaderResult Reject(int status, std::string reason) {
  return {HeaderResult::kRejected, 0, status, std::move(reason)};
}

// A request line of method, target and version, one space apart, whose
// version is well formed but not 1.0 or 1.1. (A space inside the target
// makes the line malformed, whatever follows it.)
bool HasOtherVersion(std::string_view received) {
  // Without a line end, find gives npos and `line` is everything received, so equal sizes mean an
  // incomplete line. "GET / HTTP/2.0" passes and "GET / HTTP/x" does not. 1.0 and 1.1 would pass
  // as well; the caller asks only after Beast's bad_version.
  const std::string_view line = received.substr(0, received.find("\r\n"));
  if (received.size() == line.size() || std::count(line.begin(), line.end(), ' ') != 2)
    return false;
  const std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

}  // namespace

// Holds the state of one message between calls. Reset must come before any other call, because
// `parser_` is empty and `req_` null until then.
class RequestParser::Impl {
 public:
  explicit Impl(std::size_t max_header_bytes) : max_header_bytes_(max_header_bytes) {}

  void Reset(Request& req) {
    parser_.emplace(req);
    // Beast takes a 32-bit limit; a larger size_t is capped, as a plain cast would wrap it to a
    // small number.
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(max_header_bytes_, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);  // bodies are streamed, never held
    req_ = &req;
    skipped_ = consumed_ = 0;
    expect_continue_ = false;
    chunked_ = ChunkedDecoder();
  }

  HeaderResult ParseHeader(std::string_view received) {
    // Looks for HEAD in the raw bytes, because a bad request line can fail before on_request_impl
    // has stored the method.
    HeaderResult r = Parse(received);
    // A refused HEAD is answered without a body, as any HEAD is.
    if (r.state == r.kRejected) r.head = received.substr(skipped_).starts_with("HEAD ");
    return r;
  }

  // Beast is never given a chunked body, so its own is_done would stay false; the decoder knows
  // the end instead. Meaningful only after the header is done.
  bool BodyDone() const { return parser_->chunked() ? chunked_.Done() : parser_->is_done(); }
  std::optional<std::uint64_t> BodyRemaining() const {
    if (!parser_->content_length()) return std::nullopt;
    return *parser_->content_length_remaining();
  }

  base::Result<BodyResult> ParseBody(std::string_view in, std::span<char> out) {
    BeastParser& p = *parser_;
    // Takes nothing once the body has ended, so bytes of a following request stay with the caller.
    if (BodyDone()) return BodyResult{};
    if (p.chunked()) return chunked_.Decode(in, out);
    // Eager lets one put run on through the body. It stays off during the header, where Beast has
    // to stop before the body; Reset's new parser starts with it off again.
    p.eager(true);
    p.out = out;
    p.produced = 0;
    error_code ec;
    const std::size_t consumed = p.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    // need_more means the input ran out and need_buffer that `out` is full; both are normal ends
    // of a call, and the two counts tell the caller how far it got.
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      return base::Fail("http: malformed request body: " + ec.message());
    }
    return BodyResult{consumed, p.produced};
  }

  bool KeepAlive() const {
    // An HTTP/1.0 message with Transfer-Encoding has untrustworthy framing.
    if (req_->version < 11 && req_->headers.Has("Transfer-Encoding")) return false;
    return parser_->keep_alive();
  }
  bool ExpectsContinue() const { return expect_continue_; }

 private:
  HeaderResult Parse(std::string_view received) {
    BeastParser& p = *parser_;
    // Nothing past the limit reaches Beast, and skipped empty lines count toward it too.
    const std::string_view view = received.substr(0, max_header_bytes_);
    // Empty lines before a request line are ignored.
    if (consumed_ == 0) {
      while (view.substr(skipped_, 2) == "\r\n") skipped_ += 2;
    }
    while (!p.is_header_done()) {
      const std::string_view rest = view.substr(skipped_ + consumed_);
      error_code ec;
      consumed_ += p.put(boost::asio::const_buffer(rest.data(), rest.size()), ec);
      if (ec == bhttp::error::need_more) {
        // The view was already full and the header still did not end, so more bytes could not
        // help.
        if (received.size() >= max_header_bytes_) return TooLarge();
        return {};
      }
      if (ec == bhttp::error::header_limit) return TooLarge();
      if (ec == bhttp::error::bad_version && HasOtherVersion(received.substr(skipped_))) {
        return Reject(505, "unsupported protocol version");
      }
      // The field that conflicts has not been stored yet.
      if ((ec == bhttp::error::bad_transfer_encoding && req_->headers.Has("Content-Length")) ||
          (ec == bhttp::error::bad_content_length && req_->headers.Has("Transfer-Encoding"))) {
        // The same error codes also stand for a malformed value; the other field's presence in the
        // Request tells the conflict apart and gives the clearer reason.
        return Reject(400, "both Transfer-Encoding and Content-Length");
      }
      if (ec) return Reject(400, ec.message());
    }
    // Includes the skipped empty lines, so the caller can drop this many bytes and be at the body.
    const std::size_t length = skipped_ + consumed_;
    // Passes the header bytes alone: a body containing a line end and a space would otherwise be
    // refused as line folding.
    if (HeaderResult r = Check(received.substr(skipped_, consumed_)); r.state == r.kRejected) {
      return r;
    }
    return {HeaderResult::kDone, length, 0, {}};
  }

  HeaderResult TooLarge() { return Reject(431, ""); }

  // What a parsed header may still get wrong; `raw` is its bytes.
  HeaderResult Check(std::string_view raw) {
    const BeastParser& p = *parser_;
    // The parser joins folded lines; they are refused instead, as a
    // folded line means different fields to different readers.
    if (raw.find("\r\n ") != raw.npos || raw.find("\r\n\t") != raw.npos) {
      return Reject(400, "obsolete line folding in header");
    }
    if (p.host_fields > 1) return Reject(400, "too many Host headers");
    // HTTP/1.0 requests may come without Host.
    if (p.host_fields == 0 && req_->version >= 11)
      return Reject(400, "missing required Host header");
    if (p.host_fields == 1 && !IsValidHost(*req_->headers.Get("Host"))) {
      return Reject(400, "invalid Host header");
    }
    if (HeaderResult r = CheckTransferEncoding(); r.state == r.kRejected) return r;
    if (!p.expect.empty()) {
      if (!EqualFold(p.expect, "100-continue")) return Reject(417, "unsupported Expect");
      // Only an HTTP/1.1 client with a body still to come is waiting for an interim answer;
      // without a body Beast is already done here.
      expect_continue_ = req_->version >= 11 && !p.is_done();
    }
    if (auto t = ParseTarget(req_->target, *req_); !t) return Reject(400, t.error().message());
    // The asterisk form names the server as a whole, which only OPTIONS asks about.
    if (req_->target == "*" && req_->method != "OPTIONS") {
      return Reject(400, "request target \"*\" is only for OPTIONS");
    }
    return {};
  }

  // Accepts a single "chunked" and nothing else: "gzip, chunked" gives 501, "chunked, gzip" and an
  // empty list give 400. The order of the checks decides which status a bad list gets.
  HeaderResult CheckTransferEncoding() {
    const BeastParser& p = *parser_;
    if (!req_->headers.Has("Transfer-Encoding")) return {};
    if (p.has_content_length) return Reject(400, "both Transfer-Encoding and Content-Length");
    const auto& codings = p.codings;
    if (codings.empty() || !EqualFold(codings.back(), "chunked")) {
      return Reject(400, "Transfer-Encoding does not end in chunked");
    }
    // Leaves out the last coding, already known to be chunked; writing `i + 1` avoids subtracting
    // from an unsigned size.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (EqualFold(codings[i], "chunked")) return Reject(400, "chunked applied more than once");
    }
    if (codings.size() > 1) return Reject(501, "unsupported transfer encoding");
    return {};
  }

  const std::size_t max_header_bytes_;
  // Optional so that Reset can build a new parser in place: one parser handles one message, and
  // its reference member cannot be rebound.
  std::optional<BeastParser> parser_;
  Request* req_ = nullptr;
  std::size_t skipped_ = 0;   // empty lines before the request line
  std::size_t consumed_ = 0;  // header bytes the parser has taken
  bool expect_continue_ = false;
  ChunkedDecoder chunked_;  // the body, when it is chunked
};

RequestParser::RequestParser(std::size_t max_header_bytes)
    : impl_(std::make_unique<Impl>(max_header_bytes)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
RequestParser::~RequestParser() = default;
void RequestParser::Reset(Request& req) { impl_->Reset(req); }
HeaderResult RequestParser::ParseHeader(std::string_view received) {
  return impl_->ParseHeader(received);
}
bool RequestParser::BodyDone() const { return impl_->BodyDone(); }
std::optional<std::uint64_t> RequestParser::BodyRemaining() const { return impl_->BodyRemaining(); }
base::Result<BodyResult> RequestParser::ParseBody(std::string_view in, std::span<char> out) {
  return impl_->ParseBody(in, out);
}
bool RequestParser::KeepAlive() const { return impl_->KeepAlive(); }
bool RequestParser::ExpectsContinue() const { return impl_->ExpectsContinue(); }

}  // namespace http::detail
