#include "lib/time/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace timeutil {
namespace {

// Years 0 and 1 meet without a gap: 0000-12-31 is the day just before 0001-01-01.
TEST(CivilTest, RoundTripsDatesAcrossEras) {
  struct Case {
    std::int64_t year;
    int month, day;
    std::int64_t days;
  } cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},          {2000, 2, 29, 11016},
      {2021, 12, 25, 18986},   {1, 1, 1, -719162},          {0, 12, 31, -719163},
      {-4712, 1, 1, -2440550}, {294276, 12, 31, 106762939}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month;
    std::int64_t y;
    int m, d;
    CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

TEST(CivilTest, ShowsTheClockOfItsOwnZone) {
  // 2021-12-25 07:03:09Z shown at +01:00.
  const Time t = FromUnix(1640415789, 5, 3600, "CET");
  const Civil c = ToCivil(t);
  EXPECT_EQ(c.year, 2021);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 25);
  EXPECT_EQ(c.hour, 8);
  EXPECT_EQ(c.minute, 3);
  EXPECT_EQ(c.second, 9);
  EXPECT_EQ(Format(t), "2021-12-25 08:03:09.000000005 +0100 CET");
  // Local time is -1 - 12607 = -12608 seconds, which is day -1 at second 73792, or 20:29:52.
  EXPECT_EQ(Format(FromUnix(-1, 0, -(3 * 3600 + 30 * 60 + 7), "")),
            "1969-12-31 20:29:52 -033007 -033007");
}

TEST(NanosBetweenTest, ClampsToInt64) {
  const Time zero;
  const Time late = FromUnix(std::int64_t{9'000'000'000'000}, 0);
  EXPECT_EQ(NanosBetween(late, zero), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(NanosBetween(zero, late), std::numeric_limits<std::int64_t>::min());
  // One second less 999,999,999 ns leaves 1.
  EXPECT_EQ(NanosBetween(FromUnix(1, 0), FromUnix(0, 999'999'999)), 1);
  EXPECT_TRUE(zero.IsZero());
}

}  // namespace
TEST(NowTest, TheUtcReadingIsTheSameInstantAtOffsetZero) {
  const Time local = Now();
  const Time utc = NowUTC();
  EXPECT_EQ(utc.utc_offset, 0);
  EXPECT_EQ(utc.zone_name, "UTC");
  const std::int64_t apart = NanosBetween(utc, local);
  EXPECT_GE(apart, 0);
  EXPECT_LT(apart, 5'000'000'000);
}

}  // namespace timeutil
