/*
 * Parses the server's ISO text into a timeutil::Time. Both public functions share one strict
 * left-to-right pass that collects the written clock time, the fraction and, for a timestamptz,
 * the offset, and checks the calendar ranges at the end. ParseTimestamptz then subtracts the
 * offset to get the instant and asks the SessionZone whether its name fits there. A syntax or
 * range error comes back as nullopt, with no partial result.
 */
#include "lib/pg/timestamp.h"

#include <date/tz.h>

#include <chrono>
#include <exception>

namespace pg {
namespace {

// A cursor over the text; every take fails rather than reads past the end.
struct Scanner {
  std::string_view s;
  std::size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Peek(char c) const { return i < s.size() && s[i] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly `min`..`max` decimal digits.
  bool Digits(std::size_t min, std::size_t max, std::int64_t& out) {
    std::size_t n = 0;
    out = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + (s[i++] - '0');
      ++n;
    }
    // Fails on a digit beyond `max` too, so a ten-digit fraction is refused rather than cut to
    // nine. The digits read stay consumed even on failure.
    return n >= min && !(i < s.size() && n == max && s[i] >= '0' && s[i] <= '9');
  }
};

struct Parsed {
  std::int64_t local_seconds = 0;  // the written date and clock time, as if at UTC
  std::int32_t nanos = 0;
  std::int32_t offset = 0;
};

int DaysInMonth(std::int64_t year, std::int64_t month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must be 1 to 12, which the caller checks first, as it indexes the table. Years at or
  // below zero work: year 0 is leap through the 400 rule.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::optional<Parsed> Parse(std::string_view text, bool with_offset) {
  Scanner sc{text};
  std::int64_t year, month, day, hour, minute, second;
  // Years run to 294276, so seven digits are more than enough.
  if (!sc.Digits(4, 7, year) || !sc.Take('-') || !sc.Digits(2, 2, month) || !sc.Take('-') ||
      !sc.Digits(2, 2, day) || !sc.Take(' ') || !sc.Digits(2, 2, hour) || !sc.Take(':') ||
      !sc.Digits(2, 2, minute) || !sc.Take(':') || !sc.Digits(2, 2, second)) {
    return std::nullopt;
  }
  Parsed p;
  if (sc.Take('.')) {
    std::int64_t frac;
    const std::size_t start = sc.i;
    if (!sc.Digits(1, 9, frac)) return std::nullopt;
    // Scales to nanoseconds: ".5" reads 5 from one digit, then eight multiplications by ten give
    // 500000000.
    for (std::size_t n = sc.i - start; n < 9; ++n) frac *= 10;
    p.nanos = static_cast<std::int32_t>(frac);
  }
  if (with_offset) {
    const bool plus = sc.Take('+');
    if (!plus && !sc.Take('-')) return std::nullopt;
    std::int64_t oh = 0, om = 0, os = 0;
    if (!sc.Digits(2, 2, oh)) return std::nullopt;
    if (sc.Take(':')) {
      if (!sc.Digits(2, 2, om)) return std::nullopt;
      if (sc.Take(':') && !sc.Digits(2, 2, os)) return std::nullopt;
    }
    if (om > 59 || os > 59) return std::nullopt;
    const std::int64_t off = oh * 3600 + om * 60 + os;
    // The sign covers the whole offset: "-03:30" is -(10800 + 1800) = -12600.
    p.offset = static_cast<std::int32_t>(plus ? off : -off);
  }
  // The year turns astronomical before the day check below, so leap years come out right:
  // 0001-02-29 BC becomes year 0 and is accepted.
  if (sc.Take(' ')) {
    if (!sc.Take('B') || !sc.Take('C') || year == 0) return std::nullopt;
    year = 1 - year;  // 1 BC is year 0
  }
  // Done() refuses leftover text, such as an offset when `with_offset` is false. The month range
  // must be tested before DaysInMonth runs.
  if (!sc.Done() || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  p.local_seconds =
      timeutil::DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  return p;
}

}  // namespace

SessionZone::SessionZone(std::string name) : name_(std::move(name)) {
  try {
    zone_ = date::locate_zone(name_);
  } catch (const std::exception&) {
    zone_ = nullptr;  // not in the database: timestamps get unnamed offsets
  }
}

bool SessionZone::HasOffsetAt(std::int64_t unix_seconds, std::int32_t utc_offset) const {
  if (zone_ == nullptr) return false;
  try {
    const auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
    return info.offset.count() == utc_offset;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<timeutil::Time> ParseTimestamptz(std::string_view text, const SessionZone& zone) {
  const auto p = Parse(text, true);
  if (!p) return std::nullopt;
  // "2021-12-25 08:03:09+01" is 1640419389 as if at UTC; less 3600 this gives 1640415789.
  const std::int64_t unix_seconds = p->local_seconds - p->offset;
  std::string name;
  if (zone.HasOffsetAt(unix_seconds, p->offset)) name = zone.name();
  return timeutil::FromUnix(unix_seconds, p->nanos, p->offset, std::move(name));
}

std::optional<timeutil::Time> ParseTimestamp(std::string_view text) {
  const auto p = Parse(text, false);
  if (!p) return std::nullopt;
  return timeutil::FromUnix(p->local_seconds, p->nanos, 0, "UTC");
}

}  // namespace pg
