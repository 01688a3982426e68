/*
 * Checks both parsers against texts with known Unix seconds, nanoseconds, offsets and zone names,
 * then against texts that must give nullopt. The accepted timestamptz forms run first without a
 * session zone, so the numbers are tested apart from zone lookup; a second test adds a real zone
 * and an unknown one. That test needs a time-zone database that holds Europe/Sarajevo.
 */
#include "lib/pg/timestamp.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

struct Case {
  std::string_view text;
  std::int64_t unix_seconds;
  std::int32_t nanos;
  std::int32_t offset;
};

TEST(ParseTimestamptz, ReadsTheServersTextForms) {
  // The first four rows, fraction aside, are 07:03:09 UTC written at three offsets. Before 1970
  // the seconds round down and the nanoseconds stay positive: a microsecond before the epoch is -1
  // and 999999000.
  const Case cases[] = {
      {"2021-12-25 08:03:09.123456+01", 1640415789, 123456000, 3600},
      {"2021-12-25 08:03:09+01", 1640415789, 0, 3600},
      {"2021-12-25 12:33:09+05:30", 1640415789, 0, 19800},
      {"2021-12-25 03:33:09-03:30", 1640415789, 0, -12600},
      {"1900-01-01 00:19:32+00:19:32", -2208988800, 0, 1172},
      {"1970-01-01 00:00:00+00", 0, 0, 0},
      {"1969-12-31 23:59:59.999999+00", -1, 999999000, 0},
      {"2000-02-29 00:00:00.5+00", 951782400, 500000000, 0},
      // 44 BC is astronomical year -43.
      {"0044-03-15 12:00:00+00 BC", -63517780800, 0, 0},
      {"0001-01-01 00:00:00+00 BC", -62167219200, 0, 0},
      {"10000-01-01 00:00:00+00", 253402300800, 0, 0},
      {"294276-12-31 23:59:59.999999+00", 9224318015999, 999999000, 0},
  };
  const SessionZone none;
  for (const Case& c : cases) {
    auto t = ParseTimestamptz(c.text, none);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->utc_offset, c.offset) << c.text;
    EXPECT_EQ(t->zone_name, "") << c.text;
  }
}

TEST(ParseTimestamptz, NamesTheSessionZoneOnlyWhereItsOffsetMatches) {
  const SessionZone sarajevo("Europe/Sarajevo");
  // A written +01 matches in December and not in July, so the comparison must use the zone's
  // offset at that instant, not one fixed offset per zone.
  struct {
    std::string_view text;
    std::string_view zone_name;
  } cases[] = {
      {"2021-12-25 08:03:09+01", "Europe/Sarajevo"},  // winter time
      {"2021-07-01 08:03:09+02", "Europe/Sarajevo"},  // summer time
      {"2021-07-01 08:03:09+01", ""},                 // not Sarajevo's offset in July
      {"2021-12-25 08:03:09+05:30", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTimestamptz(c.text, sarajevo);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->zone_name, c.zone_name) << c.text;
  }
  // A name the time-zone database does not know gives unnamed offsets.
  auto t = ParseTimestamptz("2021-12-25 08:03:09+00", SessionZone("Nowhere/Atlantis"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->zone_name, "");
  // The clock time is the one the server wrote.
  const timeutil::Civil c =
      timeutil::ToCivil(*ParseTimestamptz("2021-12-25 08:03:09+01", sarajevo));
  // The instant is 07:03:09 UTC, so hour 8 shows that ToCivil applies the stored offset.
  EXPECT_EQ(c.hour, 8);
  EXPECT_EQ(c.day, 25);
}

TEST(ParseTimestamp, TakesTheClockTimeAsUtc) {
  auto t = ParseTimestamp("2021-12-25 08:03:09.5");
  ASSERT_TRUE(t);
  // An hour more than the same clock time at +01, 1640415789, since no offset is subtracted.
  EXPECT_EQ(t->unix_seconds, 1640419389);
  EXPECT_EQ(t->nanos, 500000000);
  EXPECT_EQ(t->utc_offset, 0);
  EXPECT_EQ(t->zone_name, "UTC");
  auto bc = ParseTimestamp("0044-03-15 12:00:00 BC");
  ASSERT_TRUE(bc);
  EXPECT_EQ(bc->unix_seconds, -63517780800);
}

TEST(ParseTimestamp, RejectsWhatIsNoPointInTime) {
  // "2021-12-25 08:03:09" is refused here for lacking an offset, though ParseTimestamp takes that
  // form.
  const std::string_view tz_cases[] = {
      "infinity",
      "-infinity",
      "",
      "2021-12-25",
      "2021-12-25 08:03:09",
      "2021-12-25 08:03:09+1",
      "2021-12-25 08:03:09+01:6",
      "2021-13-01 00:00:00+00",
      "2021-02-29 00:00:00+00",
      "2021-12-25 24:00:00+00",
      "2021-12-25 08:60:00+00",
      "2021-12-25 08:03:09.+00",
      "2021-12-25 08:03:09.1234567890+00",
      "0000-01-01 00:00:00+00 BC",
      "2021-12-25 08:03:09+00 AD",
      "2021-12-25 08:03:09+00 ",
      "2021-12-25T08:03:09+00",
      "12345678-01-01 00:00:00+00",
      "2021-12-25 08:03:09+01:00:60",
  };
  for (std::string_view text : tz_cases) {
    EXPECT_FALSE(ParseTimestamptz(text, SessionZone())) << text;
  }
  // The last text is a valid timestamptz; here its offset is left unread and fails the end-of-text
  // check.
  for (std::string_view text : {"infinity", "-infinity", "2021-12-25 08:03:09+01"}) {
    EXPECT_FALSE(ParseTimestamp(text)) << text;
  }
}

}  // namespace
}  // namespace pg
