#include "lib/sql/convert.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/base/quote.h"
#include "lib/pg/types.h"

namespace sql::detail {
namespace {

constexpr std::string_view kTimeType = "timeutil::Time";

base::Result<> ToInt(const pg::Column& col, std::string_view v, std::int64_t& out) {
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // std::from_chars takes "-" but not "+", hence the plus stripped above; the last condition keeps
  // "+-5" from passing as -5. It also stops at the first byte that does not fit, so "12x" is
  // caught by `end` falling short.
  if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
      !(v.starts_with('+') && digits.starts_with('-'))) {
    out = n;
    return {};
  }
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  return base::Fail(fmt::format("converting value {} of type {} to int64: {}", Quote(v),
                                pg::TypeName(col.type_oid), why));
}

base::Result<> ToTime(const pg::Column& col, std::string_view v, const pg::SessionZone& zone,
                      timeutil::Time& out) {
  std::optional<timeutil::Time> t;
  if (col.type_oid == pg::kTimestamptzOid) {
    t = pg::ParseTimestamptz(v, zone);
  } else if (col.type_oid == pg::kTimestampOid) {
    t = pg::ParseTimestamp(v);
  }
  // Empty for text that did not parse and for a column of another type alike, so both give the
  // same message.
  if (!t) {
    return base::Fail(fmt::format("unsupported Scan, storing value {} of type {} into type {}",
                                  Quote(v), pg::TypeName(col.type_oid), kTimeType));
  }
  out = std::move(*t);
  return {};
}

}  // namespace

std::string Quote(std::string_view s) { return base::Quoted(s); }

base::Result<> ConvertInto(const pg::Column& col, const std::optional<std::string_view>& value,
                           const pg::SessionZone& zone, const Dest& dest) {
  if (std::visit([](auto* ptr) { return ptr == nullptr; }, dest)) {
    return base::Fail("no destination given");
  }
  if (auto* p = std::get_if<std::int64_t*>(&dest)) {
    if (!value) return base::Fail("converting NULL to int is unsupported");
    return ToInt(col, *value, **p);
  }
  if (auto* p = std::get_if<std::string*>(&dest)) {
    if (!value) return base::Fail("converting NULL to string is unsupported");
    (*p)->assign(*value);
    return {};
  }
  if (auto* p = std::get_if<std::string_view*>(&dest)) {
    if (!value) return base::Fail("converting NULL to string is unsupported");
    **p = *value;
    return {};
  }
  auto* t = std::get<timeutil::Time*>(dest);
  if (!value) {
    return base::Fail(
        fmt::format("unsupported Scan, storing value of type NULL into type {}", kTimeType));
  }
  return ToTime(col, *value, zone, *t);
}

}  // namespace sql::detail
