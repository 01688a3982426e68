// Timestamp: points in time from the server's text form (DateStyle ISO).
//
//   timestamptz  "2021-12-25 08:03:09.123456+01", "...+05:30", "...+00:19:32",
//                "0044-03-15 12:00:00+00 BC", "10000-01-01 00:00:00+00"
//   timestamp    the same without the offset, taken as UTC
//
// "infinity" and "-infinity" are no point in time and do not parse. The
// functions are pure and may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/time/time.h"

namespace date {
class time_zone;
}

namespace pg {

// The connection's time zone as the server reports it (parameter TimeZone),
// looked up once in the time-zone database.
class SessionZone {
 public:
  SessionZone() = default;
  explicit SessionZone(std::string name);

  const std::string& name() const { return name_; }
  // True when the database knows the zone and its offset at `unix_seconds`
  // is `utc_offset`.
  bool HasOffsetAt(std::int64_t unix_seconds, std::int32_t utc_offset) const;

 private:
  std::string name_;
  const date::time_zone* zone_ = nullptr;
};

// A timestamptz: the instant at its written offset, named after `zone` when
// the zone has that offset at that instant, else with an empty name.
std::optional<timeutil::Time> ParseTimestamptz(std::string_view text, const SessionZone& zone);
// A timestamp without time zone: its date and clock time as UTC.
std::optional<timeutil::Time> ParseTimestamp(std::string_view text);

}  // namespace pg
