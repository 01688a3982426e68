/*
 * Decodes a chunked request body piece by piece, reporting how much input was consumed and how
 * much output was produced. Decode runs a state machine from a size line to the data and the CRLF
 * after it, then to the next size line; a size of zero leads to the trailer section instead.
 * State, bytes left in the chunk and scan positions persist between calls, so the input may be
 * split anywhere, but unconsumed bytes must come again at the front of the next input.
 */
#include "lib/http/chunked.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "lib/http/chars.h"

namespace http::detail {
namespace {

base::Result<BodyResult> Malformed(std::string_view what) {
  return base::Fail("http: malformed request body: " + std::string(what));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A byte that may stand in a chunk line or a trailer field besides SP and
// HTAB: a visible character or one of 0x80-0xFF.
bool IsVisible(char c) {
  // Where char is signed, bytes from 0x80 up would compare as negative without the cast.
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F;
}

// A character of a quoted-string other than its quotes and backslashes.
bool IsQuotedText(char c) { return IsBlank(c) || (IsVisible(c) && c != '"' && c != '\\'); }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

std::size_t SkipToken(std::string_view s, std::size_t i) {
  while (i < s.size() && IsTokenChar(s[i])) ++i;
  return i;
}

// The chunk size of a complete chunk line (without its CRLF) when the
// line is well formed.
std::optional<std::uint64_t> ParseChunkLine(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    // One more digit shifts the size left by four bits, so it is refused when any of the top four
    // is set: sixteen f digits fit, a seventeenth fails.
    if (size > std::numeric_limits<std::uint64_t>::max() >> 4) return std::nullopt;
    size = size << 4 | static_cast<std::uint64_t>(HexValue(line[i]));
  }
  if (i == 0) return std::nullopt;
  while (i < line.size()) {
    i = SkipBlanks(line, i);
    if (i == line.size() || line[i] != ';') return std::nullopt;
    const std::size_t name = SkipBlanks(line, i + 1);
    i = SkipToken(line, name);
    if (i == name) return std::nullopt;
    const std::size_t next = SkipBlanks(line, i);
    // An extension name may stand without a value: "5;a" and "5;a ;b" pass, "5;a " does not.
    if (next == line.size() || line[next] != '=') {
      if (next != i && next == line.size()) return std::nullopt;  // blanks end the line
      i = next;
      continue;
    }
    i = SkipBlanks(line, next + 1);
    if (i == line.size()) return std::nullopt;
    if (line[i] != '"') {
      const std::size_t value = i;
      i = SkipToken(line, value);
      if (i == value) return std::nullopt;
      continue;
    }
    // A quoted string must close on this line.
    for (++i;; ++i) {
      if (i == line.size()) return std::nullopt;
      if (line[i] == '"') break;
      if (line[i] == '\\') {
        // The byte after a backslash is skipped here, so an escaped quote does not close the
        // string.
        if (++i == line.size() || !(IsBlank(line[i]) || IsVisible(line[i]))) return std::nullopt;
      } else if (!IsQuotedText(line[i])) {
        return std::nullopt;
      }
    }
    ++i;
  }
  return size;
}

// A trailer field line: name ":" OWS value OWS, the name a token.
bool IsFieldLine(std::string_view line) {
  const std::size_t colon = SkipToken(line, 0);
  if (colon == 0 || colon == line.size() || line[colon] != ':') return false;
  return std::all_of(line.begin() + colon + 1, line.end(),
                     [](char c) { return IsBlank(c) || IsVisible(c); });
}

}  // namespace

// Returns the index of the CR that ends the current line, or npos when more input is needed. The
// search resumes where the last one stopped, so a line arriving in small pieces is not rescanned.
base::Result<std::size_t> ChunkedDecoder::LineEnd(std::string_view in) {
  for (std::size_t i = std::max(scanned_, line_); i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      if (i + 1 == in.size()) {
        // Only the next byte tells whether this CR ends the line, so the next call starts at it
        // again.
        scanned_ = i;
        return std::string_view::npos;
      }
      if (in[i + 1] != '\n') return base::Fail("http: malformed request body: CR without LF");
      return i;
    }
    if (!IsBlank(c) && !IsVisible(c)) {
      return base::Fail("http: malformed request body: control byte in a chunk line or trailer");
    }
  }
  scanned_ = in.size();
  return std::string_view::npos;
}

base::Result<BodyResult> ChunkedDecoder::Decode(std::string_view in, std::span<char> out) {
  BodyResult r;
  while (state_ != State::kDone) {
    const std::string_view rest = in.substr(r.consumed);
    switch (state_) {
      case State::kData: {
        const std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(remaining_, std::min(rest.size(), out.size() - r.produced)));
        // A chunk enters this state with bytes remaining, so zero means that the input or the
        // output space has run out.
        if (n == 0) return r;
        std::memcpy(out.data() + r.produced, rest.data(), n);
        r.consumed += n;
        r.produced += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // A lone CR may be half of the CRLF and stays unconsumed until more input comes.
        if (rest.empty() || rest == "\r") return r;
        if (!rest.starts_with("\r\n")) return Malformed("chunk data longer than its size");
        r.consumed += 2;
        state_ = State::kSize;
        break;
      case State::kSize:
      case State::kTrailer: {
        const auto end = LineEnd(rest);
        if (!end) return std::unexpected(end.error());
        if (*end == std::string_view::npos) return r;
        const std::string_view line = rest.substr(line_, *end - line_);
        if (state_ == State::kSize) {
          const auto size = ParseChunkLine(line);
          if (!size) return Malformed("invalid chunk line");
          r.consumed += *end + 2;
          scanned_ = 0;
          remaining_ = *size;
          state_ = *size > 0 ? State::kData : State::kTrailer;
        } else if (line.empty()) {
          // The section is consumed only whole, so that its size stays bounded.
          r.consumed += *end + 2;
          line_ = scanned_ = 0;
          state_ = State::kDone;
        } else {
          if (!IsFieldLine(line)) return Malformed("invalid trailer field");
          // The checked field is not stored, and its bytes stay in the input. With "A: b" CRLF
          // CRLF, *end is 4, so line_ becomes 6 and the next pass finds the empty line.
          line_ = scanned_ = *end + 2;
        }
        break;
      }
      case State::kDone:
        break;
    }
  }
  return r;
}

}  // namespace http::detail
