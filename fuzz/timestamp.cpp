// Timestamp texts through the decoder of the server's text form.
//
// The first byte picks the connection's time zone, the rest is the text.
// Every text that decodes must decode again, to the same instant and offset,
// from the canonical text of its own result (date and clock time in its own
// zone, the offset written out in full); a name is only ever the session
// zone's, and only when that zone has the decoded offset at that instant.
#include "lib/pg/timestamp.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/time/time.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "timestamp fuzz: %s: \"%.*s\"\n", what, int(text.size()), text.data());
  std::abort();
}

const pg::SessionZone& Zone(std::uint8_t pick) {
  static const pg::SessionZone zones[] = {
      pg::SessionZone("UTC"),
      pg::SessionZone("Europe/Sarajevo"),
      pg::SessionZone("Asia/Kolkata"),
      pg::SessionZone("America/St_Johns"),
      pg::SessionZone("Africa/Monrovia"),  // +00:44:30 before 1972
      pg::SessionZone("Nowhere/Atlantis"),
      pg::SessionZone(""),
  };
  return zones[pick % (sizeof zones / sizeof zones[0])];
}

// "YYYY-MM-DD HH:MM:SS[.fffffffff]", with " BC" added when `bc`.
std::string CanonicalClock(const timeutil::Time& t, bool& bc) {
  const timeutil::Civil c = timeutil::ToCivil(t);
  bc = c.year <= 0;
  const std::int64_t year = bc ? 1 - c.year : c.year;
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d", year, c.month,
                        c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%09d", int(c.nanos));
  return std::string(buf, n);
}

std::string CanonicalOffset(std::int32_t offset) {
  const std::int32_t a = offset < 0 ? -offset : offset;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", offset < 0 ? '-' : '+', int(a / 3600),
                int(a / 60 % 60), int(a % 60));
  return buf;
}

void CheckSame(const std::optional<timeutil::Time>& again, const timeutil::Time& t,
               std::string_view text) {
  if (!again) Fail("the canonical text of a decoded value does not decode", text);
  if (!again->SameInstant(t) || again->utc_offset != t.utc_offset)
    Fail("the canonical text decodes to another value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const pg::SessionZone& zone = Zone(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto t = pg::ParseTimestamptz(text, zone)) {
    if (t->nanos < 0 || t->nanos > 999'999'999) Fail("nanoseconds out of range", text);
    if (!t->zone_name.empty() &&
        (t->zone_name != zone.name() || !zone.HasOffsetAt(t->unix_seconds, t->utc_offset)))
      Fail("named after a zone that does not have that offset", text);
    bool bc = false;
    std::string canon = CanonicalClock(*t, bc) + CanonicalOffset(t->utc_offset);
    if (bc) canon += " BC";
    CheckSame(pg::ParseTimestamptz(canon, zone), *t, text);
  }

  if (auto t = pg::ParseTimestamp(text)) {
    if (t->utc_offset != 0) Fail("a timestamp without zone is not at UTC", text);
    bool bc = false;
    std::string canon = CanonicalClock(*t, bc);
    if (bc) canon += " BC";
    CheckSame(pg::ParseTimestamp(canon), *t, text);
  }
  return 0;
}
