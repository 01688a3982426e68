#include "internal/database/display.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace database {
namespace {

constexpr std::int64_t kNanosPerMinute = 60'000'000'000;
constexpr std::int64_t kNanosPerHour = 3'600'000'000'000;

// `nanos` in units of `unit`: the whole units (truncated toward zero) plus
// the rest as a fraction, so that large counts keep their precision.
double InUnits(std::int64_t nanos, std::int64_t unit, double unit_as_double) {
  std::int64_t whole = nanos / unit;
  std::int64_t rest = nanos - whole * unit;
  return static_cast<double>(whole) + static_cast<double>(rest) / unit_as_double;
}

// "MM.DD.YYYY. HH:MM:SS" of `t` in its own zone; a year before 1 AD (the
// astronomical year 0 or less) gets a minus sign before four digits.
std::string DateText(const timeutil::Time& t) {
  timeutil::Civil c = timeutil::ToCivil(t);
  std::string year = fmt::format("{:04}", c.year < 0 ? -c.year : c.year);
  if (c.year < 0) year.insert(0, 1, '-');
  return fmt::format("{:02}.{:02}.{}. {:02}:{:02}:{:02}", c.month, c.day, year, c.hour, c.minute,
                     c.second);
}

}  // namespace

std::string CreatedAtLabel(const timeutil::Time& created, const timeutil::Time& now) {
  std::int64_t ago = timeutil::NanosBetween(now, created);
  double hours = InUnits(ago, kNanosPerHour, 3.6e12);
  if (hours < 1) {
    auto minutes = static_cast<std::int64_t>(std::floor(InUnits(ago, kNanosPerMinute, 6e10)));
    return fmt::format("Prije {} minuta.", minutes);
  }
  if (hours > 24) return DateText(created);
  return fmt::format("Prije {} sati.", static_cast<std::int64_t>(std::floor(hours)));
}

void FillDisplayFields(model::DisplayArticle& article) {
  timeutil::Time now = timeutil::Now();
  article.FormatedCreatedAt = CreatedAtLabel(article.CreatedAt, now);
  article.SourceName = std::string(model::SourceName(article.SourceId));
}

}  // namespace database
