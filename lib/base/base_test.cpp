#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/ascii.h"
#include "lib/base/deferred.h"
#include "lib/base/error.h"
#include "lib/base/quote.h"
#include "lib/base/utf8.h"

namespace base {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRejectsTheRest) {
  struct Case {
    std::string_view bytes;
    std::size_t len;  // 0: not a well-formed sequence
    std::uint32_t cp;
  };
  const Case cases[] = {
      {std::string_view("\0", 1), 1, 0},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBD", 3, 0xFFFD},  // the replacement character itself is valid
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\x80", 0, 0},              // a continuation byte alone
      {"\xC0\xAF", 0, 0},          // overlong "/"
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate U+D800
      {"\xED\xBF\xBF", 0, 0},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0, 0},  // U+110000
      {"\xF5\x80\x80\x80", 0, 0},  // past the last lead byte
      {"\xFF", 0, 0},
      {"\xE2\x82", 0, 0},      // cut short
      {"\xF0\x9F\x98", 0, 0},  // cut short
      {"\xC3\x28", 0, 0},      // bad continuation
      {"\xE2\x28\xA1", 0, 0},
      {"\xF0\x9F\x98\x28", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(Utf8SequenceLength(c.bytes, 0), c.len);
    std::size_t len = 0;
    const std::uint32_t cp = DecodeUtf8(c.bytes, 0, len);
    EXPECT_EQ(len, c.len == 0 ? 1 : c.len);
    EXPECT_EQ(cp, c.len == 0 ? kReplacementChar : c.cp);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.len == c.bytes.size());
  }
}

TEST(Utf8, ChecksAWholeTextAndReadsNothingPastIt) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("Sarajevo čćžšđ €𝄞"));
  EXPECT_FALSE(IsValidUtf8("ok\xC3"));
  EXPECT_FALSE(IsValidUtf8("\xC3\xA9\xA9"));
  // A lead byte at the end of a view whose underlying buffer goes on.
  const std::string_view whole = "\xC3\xA9";
  EXPECT_EQ(Utf8SequenceLength(whole.substr(0, 1), 0), 0u);
}

TEST(Utf8, EncodesEveryScalarValueAsItDecodes) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    AppendUtf8(s, cp);
    std::size_t len = 0;
    ASSERT_EQ(DecodeUtf8(s, 0, len), cp);
    ASSERT_EQ(len, s.size()) << cp;
  }
}

TEST(Ascii, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(AsciiLower("Content-TYPE: Text/HTML"), "content-type: text/html");
  EXPECT_EQ(AsciiLower("@[`{ 09"), "@[`{ 09");  // the neighbours of A-Z and a-z
  EXPECT_EQ(AsciiLower("ČĆŽ \xC3\x89"), "ČĆŽ \xC3\x89");
  EXPECT_TRUE(AsciiEqualFold("Keep-Alive", "keep-ALIVE"));
  EXPECT_TRUE(AsciiEqualFold("", ""));
  EXPECT_FALSE(AsciiEqualFold("keep-alive", "keep-alive "));
  EXPECT_FALSE(AsciiEqualFold("@", "`"));  // differ by the case bit, but are not letters
  EXPECT_FALSE(AsciiEqualFold("\xC3\x89", "\xC3\xA9"));
  const std::string_view digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(HexValue(digits[i]), i < 16 ? int(i) : int(i) - 6) << digits[i];
  for (char c : std::string_view("/:@`Gg \x80")) EXPECT_EQ(HexValue(c), -1) << c;
}

// A failure at a place keeps the place and what was found there apart from
// its text, so that no caller has to read them back out of the text; the
// parts of the place that are not known stay out of the text.
TEST(Error, AtAPlaceKeepsThePlaceApartFromTheText) {
  const struct {
    Place place;
    std::string_view want;
  } cases[] = {
      {{"web/tpl/a.html", 3, 14}, "template: web/tpl/a.html:3:14: unclosed action"},
      {{"web/tpl/a.html", 3, 0}, "template: web/tpl/a.html:3: unclosed action"},
      {{"web/tpl/a.html", 0, 0}, "template: web/tpl/a.html: unclosed action"},
  };
  for (const auto& c : cases) {
    const Error e = Error::At(ErrorCode::kTemplate, "template: ", c.place, "unclosed action");
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.place(), c.place);
    EXPECT_EQ(e.reason(), "unclosed action");
    EXPECT_EQ(e.code(), ErrorCode::kTemplate);
    // A copy reads the same: the reason is found by its position in the text.
    const Error copy = e;
    EXPECT_EQ(copy.reason(), "unclosed action");
    // What is added belongs to the reason; the place stays as it was.
    Error more = e;
    more.Append(" (in a loop)");
    EXPECT_EQ(more.message(), std::string(c.want) + " (in a loop)");
    EXPECT_EQ(more.reason(), "unclosed action (in a loop)");
    EXPECT_EQ(more.place(), c.place);
  }
  const Error plain(ErrorCode::kIO, "write to standard output failed");
  EXPECT_FALSE(plain.place());
  EXPECT_EQ(plain.reason(), plain.message());
}

TEST(Quoted, EscapesWhatCouldBreakTheLineOrAScript) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("nul\0\x1f\x7f", 6), R"("nul\x00\x1f\x7f")"},
      {"čćž €𝄞", "\"čćž €𝄞\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},          // an overlong form, byte by byte
      {"\xc2\x85|\xc2\x9f|\xc2\xa0", "\"\\u0085|\\u009f|\xc2\xa0\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xef\xbb\xbfx", R"("\ufeffx")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Quoted(in), out) << in;
}

}  // namespace
}  // namespace base

TEST(Deferred, HoldsOnePieceOfWorkPerThreadUntilItIsRun) {
  std::vector<std::string> ran;
  EXPECT_FALSE(base::HasDeferred());
  base::RunDeferred();  // nothing held: nothing happens

  base::Defer([&] { ran.push_back("first"); });
  EXPECT_TRUE(base::HasDeferred());
  EXPECT_TRUE(ran.empty());
  // A second piece runs the first, then waits in its place.
  base::Defer([&] { ran.push_back("second"); });
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  // Work that defers more is held again, not run in the same call.
  base::Defer([&] {
    ran.push_back("third");
    base::Defer([&] { ran.push_back("fourth"); });
  });
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  base::RunDeferred();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(base::HasDeferred());
  base::RunDeferred();
  EXPECT_FALSE(base::HasDeferred());
  EXPECT_EQ(ran.back(), "fourth");

  // Each thread holds its own; what a thread still holds when it ends is
  // released with it, not run.
  bool run_elsewhere = false;
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  base::Defer([&] { ran.push_back("main"); });
  std::thread([&, owned = std::move(owned)]() mutable {
    EXPECT_FALSE(base::HasDeferred());
    base::Defer([&run_elsewhere, owned = std::move(owned)] { run_elsewhere = true; });
  }).join();
  EXPECT_FALSE(run_elsewhere);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(base::HasDeferred());
  base::RunDeferred();
  EXPECT_EQ(ran.back(), "main");
}
