/*
 * Feeds sample bodies to SniffContentType and compares the result with the expected type. One
 * table drives one parameterised test, so a new case is a new row. Besides matching samples, the
 * table holds near misses, such as a tag without its closing byte or a box longer than the data,
 * that must fall back to text or binary. Two helpers build the MP3 and MP4 samples, whose lengths
 * matter.
 */
#include "lib/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

using namespace std::string_literals;

// name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores. data is a std::string because many samples contain zero bytes.
struct SniffCase {
  const char* name;
  std::string data;
  std::string_view want;
};

// Two MPEG-1 layer III frames at 128 kbit/s and 44.1 kHz: 417 bytes each.
std::string Mp3Frames() {
  // Byte FB says MPEG-1, layer III; 90 says 128 kbit/s and 44.1 kHz without padding. Four header
  // bytes and 413 of filler make the 417 at which the parser looks for the next header.
  std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, '\x55');
  return frame + frame;
}

// An "ftyp" box of `size` bytes with brands from `brands` (four bytes each).
std::string Mp4Box(std::uint32_t size, std::string brands) {
  std::string box = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
  box += "ftyp" + brands;
  // Pads with zeros or cuts, so that the real length equals the one in the header: 20 bytes of
  // content for a 24-byte box gain 4 zeros.
  box.resize(size, '\0');
  return box;
}

// Samples with zero bytes use the s suffix, without which the string would end at the first zero.
// Some literals are split because a hex escape takes in every hex digit after it: "\x0C" followed
// directly by "b" would be read as one escape. Mp3SingleFrame keeps 420 bytes, one short of the
// second header's end at 421.
const SniffCase kSniffCases[] = {
    {"Empty", "", "text/plain; charset=utf-8"},
    {"Binary", "\x01\x02\x03", "application/octet-stream"},
    {"Text", "This is not HTML. It has ☃ though.", "text/plain; charset=utf-8"},
    {"TextWithFormFeedAndEscape",
     "a\x0C"
     "b\x1B"
     "c",
     "text/plain; charset=utf-8"},
    {"TextThenNul", "text\x00"s, "application/octet-stream"},

    {"Doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
    {"DoctypeLowerCase", "<!doctype html><html>", "text/html; charset=utf-8"},
    {"HtmlAfterWhiteSpace", "\t\n\x0C\r <HTML>", "text/html; charset=utf-8"},
    {"TagEndsInSpace", "<a href=x>", "text/html; charset=utf-8"},
    {"TagEndsInOtherByte", "<ab>", "text/plain; charset=utf-8"},
    {"TagAtEndOfData", "<HTML", "text/plain; charset=utf-8"},
    {"Comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"ParagraphTag", "<p>x</p>", "text/html; charset=utf-8"},
    {"BrTag", "<BR>", "text/html; charset=utf-8"},
    {"HtmlLaterInData", "hello <html>", "text/plain; charset=utf-8"},
    {"HtmlBeyond512Bytes", std::string(512, ' ') + "<html>", "text/plain; charset=utf-8"},

    {"Xml", "\n<?xml!", "text/xml; charset=utf-8"},
    {"XmlIsCaseSensitive", "<?XML", "text/plain; charset=utf-8"},
    {"Pdf", "%PDF-1.7", "application/pdf"},
    {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
    {"Utf16BigEndianBom", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"Utf16LittleEndianBom", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"Utf8Bom",
     "\xEF\xBB\xBF"
     "abc",
     "text/plain; charset=utf-8"},
    {"BomNeedsFourBytes", "\xFE\xFF", "text/plain; charset=utf-8"},

    {"Icon", "\x00\x00\x01\x00"s, "image/x-icon"},
    {"Cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
    {"Bmp", "BMxxxx", "image/bmp"},
    {"Gif87", "GIF87a", "image/gif"},
    {"Gif89", "GIF89a...", "image/gif"},
    {"Webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
    {"Png", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"Jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},

    {"Basic", ".snd", "audio/basic"},
    {"Aiff",
     "FORM\x00\x00\x00\x00"
     "AIFF"s,
     "audio/aiff"},
    {"Mp3WithId3", "ID3\x03\x00"s, "audio/mpeg"},
    {"Mp3WithoutId3", Mp3Frames(), "audio/mpeg"},
    {"Mp3SingleFrame", Mp3Frames().substr(0, 420), "application/octet-stream"},
    {"Ogg", "OggS\x00\x02"s, "application/ogg"},
    {"Midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"Avi",
     "RIFF,O\n\x00"
     "AVI LISTÀ"s,
     "video/avi"},
    {"Wave", "RIFFb\xb8\x00\x00WAVEfmt \x12\x00\x00\x00\x06"s, "audio/wave"},
    {"Mp4MajorBrand", Mp4Box(24, "mp42\x00\x00\x00\x00isom"s), "video/mp4"},
    {"Mp4CompatibleBrand", Mp4Box(24, "isom\x00\x00\x02\x00mp41"s), "video/mp4"},
    {"Mp4VersionIsSkipped", Mp4Box(16, "isommp4 "), "application/octet-stream"},
    {"Mp4BoxLongerThanData", Mp4Box(24, "mp42").substr(0, 20), "application/octet-stream"},
    {"Webm", "\x1A\x45\xDF\xA3\x01\x00"s, "video/webm"},

    {"EmbeddedOpenType", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
    {"TrueType", "\x00\x01\x00\x00"s, "font/ttf"},
    {"OpenType", "OTTO", "font/otf"},
    {"Collection", "ttcf", "font/collection"},
    {"Woff", "wOFF", "font/woff"},
    {"Woff2", "wOF2", "font/woff2"},

    {"Gzip", "\x1F\x8B\x08", "application/x-gzip"},
    {"Zip", "PK\x03\x04", "application/zip"},
    {"Rar4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
    {"Rar5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"Wasm", "\x00\x61\x73\x6D\x01"s, "application/wasm"},
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) { EXPECT_EQ(SniffContentType(GetParam().data), GetParam().want); }

// The lambda names each run after its row, so a failure shows the case's name instead of an index.
INSTANTIATE_TEST_SUITE_P(Table, SniffTest, testing::ValuesIn(kSniffCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace http
