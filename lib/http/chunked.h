// ChunkedDecoder: decodes a request body sent in chunked transfer coding,
// piece by piece as it arrives.
//
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   last-chunk   = 1*"0" [ chunk-ext ] CRLF
//   chunk-ext    = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
//
// A chunk line is taken once its CRLF has arrived, and the trailer section
// once its empty line has, so the caller bounds how far they may grow (the
// bytes not consumed). Trailer fields are checked and dropped. Any byte
// that breaks the grammar fails the decoding as soon as it has arrived: a
// control byte or a CR without LF at once, a bad line when its CRLF comes,
// a chunk whose data runs past its size at the first byte after it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/request_parser.h"

namespace http::detail {

class ChunkedDecoder {
 public:
  // Decodes from `in` into `out` until `out` is full or `in` holds no
  // complete piece. The bytes of `in` beyond `consumed` must begin the
  // next call's `in`. Fails with what was wrong; the body is then beyond
  // repair, and so is the connection's framing.
  base::Result<BodyResult> Decode(std::string_view in, std::span<char> out);

  // True once the trailer section has ended.
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };

  // The offset of the CRLF that ends the line starting at `line_` in
  // `in`, or npos while it has not arrived.
  base::Result<std::size_t> LineEnd(std::string_view in);

  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;  // data bytes of the current chunk still to come
  std::size_t line_ = 0;         // where the current line starts in the unconsumed input
  std::size_t scanned_ = 0;      // unconsumed bytes already checked
};

}  // namespace http::detail
