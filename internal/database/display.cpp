#include "internal/database/display.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>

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
template <class Out>
void AppendDateText(Out out, const timeutil::Time& t) {
  timeutil::Civil c = timeutil::ToCivil(t);
  fmt::format_to(out, "{:02}.{:02}.{}{:04}. {:02}:{:02}:{:02}", c.month, c.day,
                 c.year < 0 ? "-" : "", c.year < 0 ? -c.year : c.year, c.hour, c.minute, c.second);
}

template <class Out>
void AppendLabel(Out out, const timeutil::Time& created, const timeutil::Time& now) {
  std::int64_t ago = timeutil::NanosBetween(now, created);
  double hours = InUnits(ago, kNanosPerHour, 3.6e12);
  if (hours < 1) {
    auto minutes = static_cast<std::int64_t>(std::floor(InUnits(ago, kNanosPerMinute, 6e10)));
    fmt::format_to(out, "Prije {} minuta.", minutes);
  } else if (hours > 24) {
    AppendDateText(out, created);
  } else {
    fmt::format_to(out, "Prije {} sati.", static_cast<std::int64_t>(std::floor(hours)));
  }
}

}  // namespace

std::string CreatedAtLabel(const timeutil::Time& created, const timeutil::Time& now) {
  std::string label;
  AppendLabel(std::back_inserter(label), created, now);
  return label;
}

void FillDisplayFields(model::DisplayArticle& article, heap::Arena& memory) {
  // The label depends on the instant alone, not on the zone it is seen in.
  const timeutil::Time now = timeutil::NowUTC();
  fmt::memory_buffer label;
  AppendLabel(std::back_inserter(label), article.CreatedAt, now);
  article.FormatedCreatedAt = memory.Copy(std::string_view(label.data(), label.size()));
  article.SourceName = model::SourceName(article.SourceId);
}

}  // namespace database
