#include "internal/database/display.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/database/test_time.h"

namespace database {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;

// `nanos` may be negative. The remainder keeps its sign and stays under a second in size, so one
// borrow or carry brings the sum back into range: -1 ns from a whole second gives 999999999 ns of
// the second before.
timeutil::Time Plus(const timeutil::Time& t, std::int64_t nanos) {
  std::int64_t total = t.nanos + nanos % kSecond;
  std::int64_t secs = t.unix_seconds + nanos / kSecond;
  if (total < 0) {
    total += kSecond;
    --secs;
  } else if (total >= kSecond) {
    total -= kSecond;
    ++secs;
  }
  return timeutil::FromUnix(secs, static_cast<std::int32_t>(total), t.utc_offset, t.zone_name);
}

TEST(CreatedAtLabelTest, AgeBoundaries) {
  const timeutil::Time created = ClockAt(2021, 12, 25, 8, 3, 9, 3600);
  struct Case {
    const char* what;
    std::int64_t age;
    std::string label;
  };
  // Rounding is downward, not toward zero, which shows for future times: 61 s ahead is about -1.02
  // minutes and becomes -2. At the upper end exactly 24 hours still counts as hours, and one
  // nanosecond more switches to the date.
  const Case cases[] = {
      {"age 0", 0, "Prije 0 minuta."},
      {"59 s", 59 * kSecond, "Prije 0 minuta."},
      {"60 s", 60 * kSecond, "Prije 1 minuta."},
      {"59 min 59.9 s", 59 * kMinute + 59'900'000'000, "Prije 59 minuta."},
      {"1 h less 1 ns", kHour - 1, "Prije 59 minuta."},
      {"exactly 1 h", kHour, "Prije 1 sati."},
      {"23 h 59 min 59 s", 24 * kHour - kSecond, "Prije 23 sati."},
      {"exactly 24 h", 24 * kHour, "Prije 24 sati."},
      {"24 h and 1 ns", 24 * kHour + 1, "12.25.2021. 08:03:09"},
      {"24 h and 1 s", 24 * kHour + kSecond, "12.25.2021. 08:03:09"},
      {"a year", 365 * 24 * kHour, "12.25.2021. 08:03:09"},
      {"1 ns in the future", -1, "Prije -1 minuta."},
      {"30 s in the future", -30 * kSecond, "Prije -1 minuta."},
      {"60 s in the future", -60 * kSecond, "Prije -1 minuta."},
      {"61 s in the future", -61 * kSecond, "Prije -2 minuta."},
      {"2 h in the future", -2 * kHour, "Prije -120 minuta."},
      {"2 days in the future", -48 * kHour, "Prije -2880 minuta."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CreatedAtLabel(created, Plus(created, c.age)), c.label) << c.what;
  }
}

// Ages past the range of int64 nanoseconds (about 292 years) are clamped.
TEST(CreatedAtLabelTest, AgesBeyondInt64NanosecondsAreClamped) {
  const timeutil::Time now = ClockAt(2026, 12, 21, 9, 0, 0, 0);
  // The default time lies some 2025 years back, so the clamped age is still far beyond 24 hours
  // and the date form is chosen.
  EXPECT_EQ(CreatedAtLabel(timeutil::Time{}, now), "01.01.0001. 00:00:00");
  // Clamped to the smallest count: -9223372036854775808 ns is
  // -153722867 min and a fraction, rounded down.
  EXPECT_EQ(CreatedAtLabel(ClockAt(9999, 1, 1, 0, 0, 0, 0), now), "Prije -153722868 minuta.");
}

TEST(CreatedAtLabelTest, DateTextShowsTheCreationTimeInItsOwnZone) {
  struct Case {
    timeutil::Time created;
    std::string label;
  };
  // Fractions of a second are cut off, not rounded up. Years are padded to four digits with any
  // minus sign in front, so -44 gives "-0044", and longer years keep all their digits.
  const Case cases[] = {
      {ClockAt(2021, 12, 25, 8, 3, 9, 3600), "12.25.2021. 08:03:09"},
      // Already 1 January at UTC.
      {ClockAt(2021, 12, 31, 23, 30, 0, -5 * 3600), "12.31.2021. 23:30:00"},
      {ClockAt(2021, 1, 1, 0, 15, 0, 5 * 3600 + 45 * 60), "01.01.2021. 00:15:00"},
      {ClockAt(2021, 3, 4, 5, 6, 7, 0, 999'999'999), "03.04.2021. 05:06:07"},
      {ClockAt(12345, 6, 7, 8, 9, 10, 0), "06.07.12345. 08:09:10"},
      {ClockAt(-44, 3, 15, 12, 0, 0, 0), "03.15.-0044. 12:00:00"},
  };
  for (const Case& c : cases) {
    // The clock that reads the label is in another zone still.
    timeutil::Time now = Plus(c.created, 30 * 24 * kHour);
    // Only the offset changes, not the instant, so the age stays 30 days; a label made in this
    // zone would show another hour.
    now.utc_offset = -9 * 3600;
    EXPECT_EQ(CreatedAtLabel(c.created, now), c.label);
  }
}

TEST(FillDisplayFieldsTest, SetsBothDisplayFieldsAndNothingElse) {
  heap::Arena memory;
  model::DisplayArticle article;
  article.ID = 7;
  article.Title = "Naslov";
  article.Content = tmpl::HTMLView{"<p>tekst</p>"};
  article.Slug = "naslov";
  article.OriginalUrl = "https://example.com/naslov";
  article.SourceId = model::BljesakSource;
  article.CreatedAt = ClockAt(2021, 12, 25, 8, 3, 9, 3600);
  const model::DisplayArticle before = article;
  FillDisplayFields(article, memory);
  EXPECT_EQ(article.FormatedCreatedAt, "12.25.2021. 08:03:09");
  EXPECT_EQ(article.SourceName, "bljesak");
  EXPECT_EQ(article.ID, before.ID);
  EXPECT_EQ(article.Title, before.Title);
  EXPECT_EQ(article.Content, before.Content);
  EXPECT_EQ(article.Slug, before.Slug);
  EXPECT_EQ(article.OriginalUrl, before.OriginalUrl);
  EXPECT_EQ(article.SourceId, before.SourceId);
  EXPECT_TRUE(article.CreatedAt.SameInstant(before.CreatedAt));
  EXPECT_EQ(article.CreatedAt.utc_offset, before.CreatedAt.utc_offset);

  // An article created just now, against the real clock.
  article.CreatedAt = timeutil::Now();
  article.SourceId = 0;
  FillDisplayFields(article, memory);
  EXPECT_EQ(article.FormatedCreatedAt, "Prije 0 minuta.");
  EXPECT_EQ(article.SourceName, "dudirevivud");
}

}  // namespace
}  // namespace database
