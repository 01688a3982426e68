/*
 * Names the content type of a body by comparing its opening bytes with a fixed table of
 * signatures. SniffContentType cuts the data to kSniffLen and makes a second view that starts
 * after leading white space. It then walks kSigs in order, and Matches sends each row to the
 * comparison its kind calls for, with whichever of the two views suits it. When no row matches, a
 * scan for binary bytes decides between the text and binary fallbacks. No state is kept between
 * calls.
 */
#include "lib/http/sniff.h"

#include <array>
#include <cstdint>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

enum class Kind {
  kHtml,    // the tag, any letter case, then a space or ">"
  kMasked,  // data[i] & mask[i] == pat[i] for every i of pat
  kExact,   // data starts with pat
  kMp4,
  kMp3,  // MPEG audio frames without an ID3 tag
};

// One row of kSigs. pat serves kHtml, kMasked and kExact; mask is read for kMasked alone and must
// be at least as long as pat, because MatchMasked indexes both with the same i.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view type = {};
  std::string_view mask = {};
  bool skip_ws = false;
};

constexpr Sig Html(std::string_view tag) { return {Kind::kHtml, tag, kHtml, {}, true}; }
// A pattern with a zero byte has to be written as an sv literal. The view of a plain literal stops
// at the first zero, so the application/wasm mark would become an empty pattern, which every input
// starts with.
constexpr Sig Exact(std::string_view pat, std::string_view type) {
  return {Kind::kExact, pat, type};
}
// Where mask is 0x00 any byte passes, and pat must hold 0x00 there as well, since the masked data
// byte is compared with pat as it stands. A pat bit outside the mask would keep the row from ever
// matching.
constexpr Sig Masked(std::string_view pat, std::string_view mask, std::string_view type) {
  return {Kind::kMasked, pat, type, mask};
}

// In the order of the standard: the first match wins.
constexpr std::array kSigs = {
    Html("<!DOCTYPE HTML"),
    Html("<HTML"),
    Html("<HEAD"),
    Html("<SCRIPT"),
    Html("<IFRAME"),
    Html("<H1"),
    Html("<DIV"),
    Html("<FONT"),
    Html("<TABLE"),
    Html("<A"),
    Html("<STYLE"),
    Html("<TITLE"),
    Html("<B"),
    Html("<BODY"),
    Html("<BR"),
    Html("<P"),
    Html("<!--"),
    Sig{Kind::kMasked, "<?xml", "text/xml; charset=utf-8", "\xFF\xFF\xFF\xFF\xFF", true},
    Exact("%PDF-", "application/pdf"),
    Exact("%!PS-Adobe-", "application/postscript"),

    // Byte order marks.
    Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText),

    // Images.
    Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    Exact("BM", "image/bmp"),
    Exact("GIF87a", "image/gif"),
    Exact("GIF89a", "image/gif"),
    Masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    Exact("\xFF\xD8\xFF", "image/jpeg"),

    // Audio and video.
    Exact(".snd", "audio/basic"),
    Masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    Exact("ID3", "audio/mpeg"),
    Exact("OggS\x00"sv, "application/ogg"),
    Exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    Masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    Sig{Kind::kMp4, {}, "video/mp4"},
    Exact("\x1A\x45\xDF\xA3", "video/webm"),
    Sig{Kind::kMp3, {}, "audio/mpeg"},

    // Fonts: Embedded OpenType has "LP" after 34 bytes of anything.
    Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    Exact("\x00\x01\x00\x00"sv, "font/ttf"),
    Exact("OTTO", "font/otf"),
    Exact("ttcf", "font/collection"),
    Exact("wOFF", "font/woff"),
    Exact("wOF2", "font/woff2"),

    // Archives. RAR as RAR Labs defines its marks (v1.5 to 4, then 5).
    Exact("\x1F\x8B\x08", "application/x-gzip"),
    Exact("PK\x03\x04", "application/zip"),
    Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),

    Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
};

constexpr bool IsWhiteSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// Bytes that never occur in text.
constexpr bool IsBinary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out and so count as
  // text. The parameter is unsigned so that UTF-8 bytes such as 0xE2 compare as large values, not
  // as negative ones below 0x08.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool MatchHtml(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    const unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing bit 0x20 turns 'a' (0x61) into 'A' (0x41). It is done only where the tag has a
    // letter, so "!", "1" and the space in a tag must match exactly.
    if (t >= 'A' && t <= 'Z') d &= 0xDF;  // upper-case a letter of the data
    if (d != t) return false;
  }
  const char end = data[tag.size()];
  // The end byte tells tags with a common start apart: for "<BODY>" the "<B" row finds "O" here
  // and fails.
  return end == ' ' || end == '>';
}

bool MatchMasked(std::string_view data, std::string_view pat, std::string_view mask) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

std::uint32_t BigEndian32(std::string_view d) {
  return std::uint32_t(static_cast<unsigned char>(d[0])) << 24 |
         std::uint32_t(static_cast<unsigned char>(d[1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(d[2])) << 8 |
         std::uint32_t(static_cast<unsigned char>(d[3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand (the major
// brand, or a compatible one; the minor version is skipped).
bool MatchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::uint32_t box = BigEndian32(data);
  // The whole box has to lie within the data, which SniffContentType has already cut to 512 bytes.
  // Together with the multiple of 4 this keeps each brand read below in bounds.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // With a box of 24 bytes this looks at offsets 8, 16 and 20. Three bytes are compared, so "mp41"
  // and "mp42" both pass.
  for (std::uint32_t at = 8; at < box; at += 4) {
    if (at == 12) continue;
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The header of an MPEG audio layer III frame at `at`, and the frame's size.
struct Mp3Frame {
  bool valid = false;
  std::size_t size = 0;
};

Mp3Frame ParseMp3Frame(std::string_view data, std::size_t at) {
  if (data.size() < at + 4) return {};
  const auto b1 = static_cast<unsigned char>(data[at + 1]);
  const auto b2 = static_cast<unsigned char>(data[at + 2]);
  if (static_cast<unsigned char>(data[at]) != 0xFF || (b1 & 0xE0) != 0xE0) return {};
  const int version = (b1 & 0x18) >> 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = (b1 & 0x06) >> 1;    // 1: layer III
  const int rate_index = (b2 & 0xF0) >> 4;
  const int freq_index = (b2 & 0x0C) >> 2;
  // Rejects the reserved version, the other layers and the indexes that have no table entry: 15
  // would run past the rate tables and 3 past kFreqs.
  if (version == 1 || layer != 1 || rate_index == 15 || freq_index == 3) return {};
  static constexpr int kMpeg1Rates[15] = {0,      32000,  40000,  48000,  56000,
                                          64000,  80000,  96000,  112000, 128000,
                                          160000, 192000, 224000, 256000, 320000};
  static constexpr int kMpeg2Rates[15] = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                          64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr int kFreqs[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const long rate = mpeg1 ? kMpeg1Rates[rate_index] : kMpeg2Rates[rate_index];
  const long freq = kFreqs[freq_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const long padding = (b2 & 0x02) >> 1;
  // For the header FF FB 90 00 the rate is 128000 and the frequency 44100: 144 * 128000 / 44100 is
  // 417 after integer division, with no padding to add. Rate index 0 gives a size of 0 or 1, which
  // MatchMp3 turns down.
  return {true, static_cast<std::size_t>((mpeg1 ? 144 : 72) * rate / freq + padding)};
}

// Two frame headers in a row, the second where the first frame ends.
bool MatchMp3(std::string_view data) {
  const Mp3Frame first = ParseMp3Frame(data, 0);
  if (!first.valid || first.size < 4 || first.size > data.size()) return false;
  return ParseMp3Frame(data, first.size).valid;
}

bool Matches(const Sig& sig, std::string_view data, std::string_view from_text) {
  switch (sig.kind) {
    case Kind::kHtml:
      return MatchHtml(from_text, sig.pat);
    case Kind::kMasked:
      return MatchMasked(sig.skip_ws ? from_text : data, sig.pat, sig.mask);
    case Kind::kExact:
      return data.starts_with(sig.pat);
    case Kind::kMp4:
      return MatchMp4(data);
    case Kind::kMp3:
      return MatchMp3(data);
  }
  return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
  // Cutting first makes white space count towards the limit: after 512 spaces from_text is empty
  // and the answer is kText.
  data = data.substr(0, kSniffLen);
  std::size_t first = 0;
  while (first < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[first]))) ++first;
  const std::string_view from_text = data.substr(first);

  for (const Sig& sig : kSigs)
    if (Matches(sig, data, from_text)) return sig.type;

  // The skipped white space holds no binary byte, so scanning from_text is enough. Empty data
  // falls through to kText.
  for (const char c : from_text)
    if (IsBinary(static_cast<unsigned char>(c))) return kBinary;
  return kText;
}

}  // namespace http
