#include "lib/sql/convert.h"

#include <fmt/format.h>

#include <charconv>

#include "lib/pg/types.h"

namespace sql::detail {
namespace {

constexpr std::string_view kTimeType = "timeutil::Time";

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t Utf8Length(std::string_view s) {
  const auto b = static_cast<unsigned char>(s[0]);
  std::size_t n;
  std::uint32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, cp = b & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (c & 0x3F);
  }
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool bad = overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
  return bad ? 0 : n;
}

base::Result<> ToInt(const pg::Column& col, std::string_view v, std::int64_t& out) {
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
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
  if (!t) {
    return base::Fail(fmt::format("unsupported Scan, storing value {} of type {} into type {}",
                                  Quote(v), pg::TypeName(col.type_oid), kTimeType));
  }
  out = std::move(*t);
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const std::size_t n = Utf8Length(s.substr(i)); n > 0) {
        out += s.substr(i, n);
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

base::Result<> ConvertInto(const pg::Column& col, const std::optional<std::string_view>& value,
                           const pg::SessionZone& zone, const Dest& dest) {
  if (std::visit([](auto* ptr) { return ptr == nullptr; }, dest)) {
    return base::Fail("destination pointer is nil");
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
  auto* t = std::get<timeutil::Time*>(dest);
  if (!value) {
    return base::Fail(
        fmt::format("unsupported Scan, storing value of type NULL into type {}", kTimeType));
  }
  return ToTime(col, *value, zone, *t);
}

}  // namespace sql::detail
