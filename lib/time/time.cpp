#include "lib/time/time.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <limits>

namespace timeutil {
namespace {

// Floor division and modulo for negative numerators.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division truncates toward zero, so -1 / 86400 gives 0; the remainder and differing signs
  // bring it down to -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Time NowUTC() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  Time t;
  t.unix_seconds = FloorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<std::int32_t>(ns - t.unix_seconds * 1'000'000'000);
  t.zone_name = "UTC";
  return t;
}

Time Now() {
  Time t = NowUTC();
  std::time_t secs = static_cast<std::time_t>(t.unix_seconds);
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) {
    t.utc_offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    t.zone_name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  } else {
    t.zone_name = "UTC";
  }
  return t;
}

Time FromUnix(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t utc_offset,
              std::string zone_name) {
  Time t;
  t.unix_seconds = unix_seconds;
  t.nanos = nanos;
  t.utc_offset = utc_offset;
  t.zone_name = std::move(zone_name);
  return t;
}

std::int64_t NanosBetween(const Time& a, const Time& b) {
  // Whole seconds can overflow int64 nanoseconds; work in 128 bits.
  __extension__ using Int128 = __int128;
  const Int128 diff =
      (static_cast<Int128>(a.unix_seconds) - b.unix_seconds) * 1'000'000'000 + (a.nanos - b.nanos);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (diff > kMax) return kMax;
  if (diff < kMin) return kMin;
  return static_cast<std::int64_t>(diff);
}

// Howard Hinnant's days_from_civil / civil_from_days, widened to int64 years.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so the result
  // is 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe 146096 gives
  // 146096 - 100 + 4 - 1 = 145999, hence year 399; without the last term it would be 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

Civil ToCivil(const Time& t) {
  const std::int64_t local = t.unix_seconds + t.utc_offset;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.nanos = t.nanos;
  return c;
}

std::string Format(const Time& t) {
  const Civil c = ToCivil(t);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits keeps the place value: 5 ns prints as .000000005. The trimming loop
    // stops because nanos is not zero here.
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  const int off = t.utc_offset;
  const int abs = off < 0 ? -off : off;
  std::string offset = fmt::format("{}{:02}{:02}", off < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  // Seconds appear only when the offset has them: -12607 becomes -033007.
  if (abs % 60 != 0) offset += fmt::format("{:02}", abs % 60);
  out += ' ';
  out += offset;
  out += ' ';
  out += t.zone_name.empty() ? offset : t.zone_name;
  return out;
}

}  // namespace timeutil
