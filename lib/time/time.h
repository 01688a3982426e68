// Time: a point in time together with the zone it is shown in.
//
// The instant is kept as seconds and nanoseconds since 1970-01-01T00:00:00Z,
// so every year a PostgreSQL timestamp can hold (4713 BC to 294276 AD) fits,
// at nanosecond precision. The zone only decides how the instant is written:
// `utc_offset` is the zone's offset from UTC at this instant and `zone_name`
// its name ("Europe/Sarajevo", "CET", "UTC"), empty for a fixed offset
// without a name. Two Times with the same instant are the same point in
// time whatever their zones.
#pragma once

#include <cstdint>
#include <string>

namespace timeutil {

// Seconds from 1970-01-01 to 0001-01-01T00:00:00Z, the zero Time.
inline constexpr std::int64_t kZeroUnixSeconds = -62135596800;

struct Time {
  std::int64_t unix_seconds = kZeroUnixSeconds;
  std::int32_t nanos = 0;       // 0 to 999,999,999
  std::int32_t utc_offset = 0;  // seconds east of UTC
  std::string zone_name;

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant, whatever the zones.
  bool SameInstant(const Time& o) const {
    return unix_seconds == o.unix_seconds && nanos == o.nanos;
  }
  // Same instant shown in the same zone.
  friend bool operator==(const Time&, const Time&) = default;
};

// The calendar date and clock time of a Time in its own zone.
struct Civil {
  std::int64_t year = 1;  // astronomical: 0 is 1 BC, -1 is 2 BC
  int month = 1;          // 1 to 12
  int day = 1;            // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

// The wall clock in the process's local zone (the C library's, which
// honours TZ), with that zone's offset and abbreviation.
Time Now();
// The current instant from the same clock, in UTC: for where the zone plays
// no part, as it spares the look-up of the local zone (and its lock).
Time NowUTC();

// A Time for an instant, shown at a fixed offset with an optional name.
Time FromUnix(std::int64_t unix_seconds, std::int32_t nanos, std::int32_t utc_offset = 0,
              std::string zone_name = "UTC");

// `a - b` in nanoseconds, clamped to the range of int64.
std::int64_t NanosBetween(const Time& a, const Time& b);

// Date and clock time of `t` in its own zone.
Civil ToCivil(const Time& t);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day);

// "2026-12-21 09:41:27.25 +0100 CET": the instant in its own zone,
// fractional seconds only when not zero (up to nine digits, trailing zeros
// dropped), then the offset and the name (the offset again when there is
// no name).
std::string Format(const Time& t);

}  // namespace timeutil
