#include "cmd/tplcheck/created_at.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace tplcheck {

namespace {

// `n` decimal digits at `pos` of `s`, advancing `pos`.
bool ReadDigits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + static_cast<std::size_t>(n) > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (s[pos] < '0' || s[pos] > '9') return false;
    out = out * 10 + (s[pos] - '0');
  }
  return true;
}

bool ReadChar(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

base::Result<timeutil::Time> ParseTimestamp(std::string_view text) {
  const auto bad = [&] {
    return base::Fail(fmt::format(
        "\"{}\" is not a point in time like \"2026-12-21T09:41:27+01:00\" or \"...Z\"", text));
  };
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadDigits(text, pos, 4, year) || !ReadChar(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !ReadChar(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return bad();
  ++pos;
  if (!ReadDigits(text, pos, 2, hour) || !ReadChar(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !ReadChar(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second)) {
    return bad();
  }
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int32_t offset = 0;
  std::string zone;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
    zone = "UTC";
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!ReadDigits(text, pos, 2, oh) || !ReadChar(text, pos, ':') ||
        !ReadDigits(text, pos, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  std::int64_t y = 0;
  int m = 0, d = 0;
  const std::int64_t days = timeutil::DaysFromCivil(year, month, day);
  timeutil::CivilFromDays(days, y, m, d);
  if (month < 1 || month > 12 || y != year || m != month || d != day || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  return timeutil::FromUnix(local - offset, nanos, offset, zone);
}

}  // namespace tplcheck
