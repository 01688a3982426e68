/*
 * Checks the two text helpers declared beside the article queries, without a server. Each test
 * runs a table of inputs through one helper and compares whole strings.
 */
#include "internal/database/articles.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/database/test_time.h"

namespace database {
namespace {

TEST(DayBoundsTest, TodayAndTomorrowByTheCalendarOfTheDaysOwnZone) {
  constexpr int kHour = 3600;
  struct Case {
    const char* what;
    timeutil::Time day;
    std::string today, tomorrow;
  };
  // The leap-year rows cover each branch of the rule: 2024 is divisible by 4, 2100 by 100 but not
  // by 400, and 2000 by 400. The zone rows fail if the date is taken at UTC: 00:30 on 1 March at
  // +09:00 is 15:30 UTC on 28 February, which would give "2021-02-28".
  const Case cases[] = {
      {"mid-month", ClockAt(2021, 6, 15, 12, 0, 0, 2 * kHour), "2021-06-15", "2021-06-16"},
      {"end of a 30-day month", ClockAt(2021, 4, 30, 9, 0, 0, 0), "2021-04-30", "2021-05-01"},
      {"end of the year", ClockAt(2021, 12, 31, 10, 0, 0, 0), "2021-12-31", "2022-01-01"},
      {"28 February, leap year", ClockAt(2024, 2, 28, 12, 0, 0, 0), "2024-02-28", "2024-02-29"},
      {"29 February", ClockAt(2024, 2, 29, 12, 0, 0, 0), "2024-02-29", "2024-03-01"},
      {"28 February, common year", ClockAt(2023, 2, 28, 12, 0, 0, 0), "2023-02-28", "2023-03-01"},
      {"28 February 2100, not leap", ClockAt(2100, 2, 28, 12, 0, 0, 0), "2100-02-28", "2100-03-01"},
      {"28 February 2000, leap", ClockAt(2000, 2, 28, 12, 0, 0, 0), "2000-02-28", "2000-02-29"},
      {"late evening west of UTC", ClockAt(2021, 12, 31, 23, 30, 0, -5 * kHour), "2021-12-31",
       "2022-01-01"},
      {"late evening east of UTC", ClockAt(2021, 6, 15, 23, 59, 0, 5 * kHour + 45 * 60),
       "2021-06-15", "2021-06-16"},
      {"just after midnight east of UTC", ClockAt(2021, 3, 1, 0, 30, 0, 9 * kHour), "2021-03-01",
       "2021-03-02"},
      {"midnight exactly", ClockAt(2021, 6, 15, 0, 0, 0, kHour), "2021-06-15", "2021-06-16"},
  };
  for (const Case& c : cases) {
    auto [today, tomorrow] = DayBounds(c.day);
    EXPECT_EQ(today, c.today) << c.what;
    EXPECT_EQ(tomorrow, c.tomorrow) << c.what;
  }
}

TEST(LineBreaksToHTMLTest, PutsABreakBeforeEveryLineFeedOnly) {
  struct Case {
    std::string content, html;
  };
  // A break already in the text is not recognised, so "<br>\n" gets a second one; running the
  // helper twice over the same content would double every break. A carriage return without a line
  // feed is left alone.
  const Case cases[] = {
      {"", ""},
      {"no breaks at all", "no breaks at all"},
      {"one\ntwo", "one<br>\ntwo"},
      {"crlf\r\nends\r\n", "crlf\r<br>\nends\r<br>\n"},
      {"double\n\nfeed", "double<br>\n<br>\nfeed"},
      {"trailing\n", "trailing<br>\n"},
      {"\nleading", "<br>\nleading"},
      {"lone\rreturn", "lone\rreturn"},
      {"<br>\n", "<br><br>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LineBreaksToHTML(c.content), c.html);
}

}  // namespace
}  // namespace database
