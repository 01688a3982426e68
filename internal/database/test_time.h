// Points in time for the store's tests, written as a wall clock reads them.
#pragma once

#include <cstdint>

#include "lib/time/time.h"

namespace database {

// The instant whose clock, `offset` seconds east of UTC, reads the given
// date and time; shown at that offset without a zone name.
inline timeutil::Time ClockAt(std::int64_t year, int month, int day, int hour, int minute,
                              int second, std::int32_t offset, std::int32_t nanos = 0) {
  std::int64_t local =
      timeutil::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return timeutil::FromUnix(local - offset, nanos, offset, "");
}

}  // namespace database
