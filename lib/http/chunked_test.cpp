/*
 * Replays tables of chunked bodies through the decoder in several arrival sizes, so that a result
 * depending on where the input was split fails a test. The helper plays the connection's part: it
 * tracks the first unconsumed byte, offers everything from there again and joins the decoded
 * pieces. The middle test calls the decoder directly, because it checks how much input was
 * consumed, which the helper hides.
 */
#include "lib/http/chunked.h"

#include <gtest/gtest.h>

#include <string>

namespace http::detail {
namespace {

using namespace std::string_literals;

// Offers `body` the way a connection does: the bytes that have arrived,
// `step` more at a time, with the unconsumed ones offered again, into an
// output of `out_size` bytes. Returns the decoded bytes, or the error.
base::Result<std::string> Decode(std::string_view body, std::size_t step, std::size_t out_size,
                                 bool* done = nullptr) {
  ChunkedDecoder d;
  std::string decoded;
  std::string out(out_size, '\0');
  std::size_t begin = 0;
  // A body of 10 bytes with step 4 is seen as 4, 8, then 10 bytes. The exit sits after the
  // decoding, so the last bytes, or an empty body, still get their call. `step` must not be 0.
  for (std::size_t arrived = std::min(step, body.size());;
       arrived = std::min(arrived + step, body.size())) {
    // A full output may leave decoded data waiting, so the same arrival is offered until a call
    // fills less than `out`. With `out_size` 0 that would never happen.
    for (;;) {
      const auto r = d.Decode(body.substr(begin, arrived - begin), out);
      if (!r) return std::unexpected(r.error());
      // The decoder's own offsets count from the first unconsumed byte, so `begin` must move by
      // exactly what was consumed.
      begin += r->consumed;
      decoded.append(out.data(), r->produced);
      if (r->produced < out.size()) break;
    }
    if (arrived == body.size()) break;
  }
  // Left untouched when the decoding fails.
  if (done) *done = d.Done();
  return decoded;
}

TEST(ChunkedDecoder, DecodesWhateverWayTheBytesArrive) {
  const struct {
    std::string body;
    std::string decoded;
  } cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"000A\r\n0123456789\r\n0000\r\n\r\n", "0123456789"},
      {"5;a=1;b\r\nhello\r\n0;x=\"q \\\" t\"\r\n\r\n", "hello"},
      {"5 ;\ta = \"x;y\" ; b\r\nhello\r\n0\r\n\r\n", "hello"},
      {"1;a=\"\xff\"\r\nz\r\n0\r\n\r\n", "z"},
      {"3\r\nabc\r\n0\r\nX-A: 1\r\nX-B:\r\n\r\n", "abc"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {c.body.size(), std::size_t{1}, std::size_t{4}}) {
      // An output of one byte makes the decoder stop and resume inside a chunk's data.
      for (const std::size_t out : {std::size_t{64}, std::size_t{1}}) {
        SCOPED_TRACE(c.body + " step " + std::to_string(step) + " out " + std::to_string(out));
        bool done = false;
        const auto decoded = Decode(c.body, step, out, &done);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(*decoded, c.decoded);
        EXPECT_TRUE(done);
      }
    }
  }
}

TEST(ChunkedDecoder, StopsAtTheEndOfTheBodyAndWaitsForTheRest) {
  ChunkedDecoder d;
  char out[16];
  const std::string_view in = "3\r\nabc\r\n0\r\nX: 1\r\n\r\nGET / HTTP/1.1\r\n";
  const auto r = d.Decode(in, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string_view(in).substr(r->consumed), "GET / HTTP/1.1\r\n");
  EXPECT_TRUE(d.Done());

  // A trailer section is taken only whole.
  ChunkedDecoder partial;
  const auto p = partial.Decode("0\r\nX: 1\r\n", out);
  ASSERT_TRUE(p);
  // Only "0\r\n" is taken; the trailer line, though complete, stays to be offered again.
  EXPECT_EQ(p->consumed, 3u);
  EXPECT_FALSE(partial.Done());
}

// Each body ends with the byte that breaks it, or its line's CRLF: the
// decoding fails then, without waiting for more.
TEST(ChunkedDecoder, FailsAsSoonAsTheBodyBreaksTheGrammar) {
  // The size 10000000000000000 is 2^64 in hex, one more than 64 bits hold. The `s` suffix keeps
  // the NUL byte, at which a plain literal would be cut off.
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"5;a=\"abc\r\n", "invalid chunk line"},  // the quoted string never closes
      {"5;a=\"abc\r\nhello\"\r\n", "invalid chunk line"},
      {"x\r\n", "invalid chunk line"},
      {"\r\n", "invalid chunk line"},
      {"-5\r\n", "invalid chunk line"},
      {"5;\r\n", "invalid chunk line"},
      {"5 \r\n", "invalid chunk line"},
      {"5;a=\r\n", "invalid chunk line"},
      {"5;a b\r\n", "invalid chunk line"},
      {"5;a=b c\r\n", "invalid chunk line"},
      {"5;a=\"\\\r\n", "invalid chunk line"},
      {"10000000000000000\r\n", "invalid chunk line"},
      {"5\rx", "CR without LF"},
      {"5\n", "control byte in a chunk line or trailer"},
      {"5;a=\"\x01", "control byte in a chunk line or trailer"},
      {"5;a\0"s, "control byte in a chunk line or trailer"},
      {"5\r\nhello!", "chunk data longer than its size"},
      {"5\r\nhello\rx", "chunk data longer than its size"},
      {"0\r\nX-A 1\r\n", "invalid trailer field"},
      {"0\r\n X: y\r\n", "invalid trailer field"},
      {"0\r\n: y\r\n", "invalid trailer field"},
      {"0\r\nX: y\x7f", "control byte in a chunk line or trailer"},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {c.body.size(), std::size_t{1}}) {
      SCOPED_TRACE(c.body + " step " + std::to_string(step));
      const auto decoded = Decode(c.body, step, 64);
      // A decoder still waiting for more input would return success here.
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), "http: malformed request body: " + c.error);
    }
  }
}

}  // namespace
}  // namespace http::detail
