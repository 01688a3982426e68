#include "cmd/tplcheck/sample_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "internal/database/articles.h"
#include "internal/database/display.h"
#include "internal/server/page_data.h"

namespace tplcheck {

tmpl::Value SampleData::Page(std::string_view page) const {
  if (page == kArticlePage) return server::articlePageData(title, articles.at(0));
  return server::homePageData(title, articles);
}

// ---- Timestamps ----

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

// ---- Page data from JSON ----

namespace {

class JsonData {
 public:
  explicit JsonData(std::string_view file) : file_(file) {}

  base::Error At(const Json& v, std::string_view what) const {
    return base::Error(fmt::format("{}:{}:{}: {}", file_, v.line, v.column, what));
  }

  // At the key of an object's member.
  base::Error AtKey(const Json& v, std::string_view what) const {
    return base::Error(fmt::format("{}:{}:{}: {}", file_, v.key_line, v.key_column, what));
  }

  base::Result<> Want(const Json& v, Json::Kind kind, std::string_view what) const {
    if (v.kind == kind) return {};
    return std::unexpected(
        At(v, fmt::format("{} must be {}, not {}", what, KindName(kind), KindName(v.kind))));
  }

  base::Result<std::int64_t> Integer(const Json& v, std::string_view what) const {
    if (auto ok = Want(v, Json::Kind::kNumber, what); !ok) return std::unexpected(ok.error());
    std::int64_t n = 0;
    const char* end = v.text.data() + v.text.size();
    auto [ptr, ec] = std::from_chars(v.text.data(), end, n);
    if (ec != std::errc() || ptr != end) {
      return std::unexpected(
          At(v, fmt::format("{} must be a whole number that fits 64 bits, not {}", what, v.text)));
    }
    return n;
  }

  base::Result<std::string> Text(const Json& v, std::string_view what) const {
    if (auto ok = Want(v, Json::Kind::kString, what); !ok) return std::unexpected(ok.error());
    return v.text;
  }

  base::Result<model::DisplayArticle> Article(const Json& v) const {
    if (auto ok = Want(v, Json::Kind::kObject, "an article"); !ok)
      return std::unexpected(ok.error());
    model::DisplayArticle a;
    bool has_label = false, has_source_name = false;
    for (const auto& [key, value] : v.members) {
      const std::string what = "\"" + key + "\"";
      base::Result<> ok;
      auto text = [&](std::string& field) {
        auto t = Text(value, what);
        if (t) field = *std::move(t);
        return t ? base::Result<>() : std::unexpected(t.error());
      };
      auto integer = [&](std::int64_t& field) {
        auto n = Integer(value, what);
        if (n) field = *n;
        return n ? base::Result<>() : std::unexpected(n.error());
      };
      if (key == "ID") {
        ok = integer(a.ID);
      } else if (key == "Title") {
        ok = text(a.Title);
      } else if (key == "Content") {
        ok = text(a.Content.text);
      } else if (key == "Slug") {
        ok = text(a.Slug);
      } else if (key == "OriginalUrl") {
        ok = text(a.OriginalUrl);
      } else if (key == "SourceId") {
        ok = integer(a.SourceId);
      } else if (key == "CreatedAt") {
        auto t = Text(value, what);
        if (!t) return std::unexpected(t.error());
        auto when = ParseTimestamp(*t);
        if (!when) return std::unexpected(At(value, when.error().message()));
        a.CreatedAt = *std::move(when);
      } else if (key == "FormatedCreatedAt") {
        ok = text(a.FormatedCreatedAt);
        has_label = true;
      } else if (key == "SourceName") {
        ok = text(a.SourceName);
        has_source_name = true;
      } else {
        return std::unexpected(AtKey(
            value,
            fmt::format(
                "an article has no field \"{}\"; it has ID, Title, Content, Slug, OriginalUrl, "
                "SourceId, CreatedAt, FormatedCreatedAt and SourceName",
                key)));
      }
      if (!ok) return std::unexpected(ok.error());
    }
    // Left out, the display fields are worked out as when a row is read.
    if (!has_label) a.FormatedCreatedAt = database::CreatedAtLabel(a.CreatedAt, timeutil::Now());
    if (!has_source_name) a.SourceName = std::string(model::SourceName(a.SourceId));
    return a;
  }

 private:
  std::string_view file_;
};

}  // namespace

base::Result<SampleData> DataFromJson(std::string_view page, std::string_view file,
                                      const Json& root) {
  const JsonData json(file);
  if (auto ok = json.Want(root, Json::Kind::kObject, "the page data"); !ok)
    return std::unexpected(ok.error());
  const bool home = page == kHomePage;
  const std::string_view list_key = home ? "articles" : "article";
  SampleData data;
  bool has_title = false, has_article = false;
  for (const auto& [key, value] : root.members) {
    if (key == "title") {
      auto t = json.Text(value, "\"title\"");
      if (!t) return std::unexpected(t.error());
      data.title = *std::move(t);
      has_title = true;
    } else if (key == list_key && home) {
      if (auto ok = json.Want(value, Json::Kind::kArray, "\"articles\""); !ok)
        return std::unexpected(ok.error());
      for (const Json& item : value.items) {
        auto a = json.Article(item);
        if (!a) return std::unexpected(a.error());
        data.articles.push_back(*std::move(a));
      }
    } else if (key == list_key) {
      auto a = json.Article(value);
      if (!a) return std::unexpected(a.error());
      data.articles.push_back(*std::move(a));
      has_article = true;
    } else {
      return std::unexpected(json.AtKey(
          value, fmt::format("the data of \"{}\" has no key \"{}\"; it has \"title\" and \"{}\"",
                             page, key, list_key)));
    }
  }
  if (!home && !has_article)
    return std::unexpected(json.At(root, "the data of \"articleHTML\" needs an \"article\""));
  if (!has_title) data.title = home ? std::string(server::kHomeTitle) : data.articles[0].Title;
  return data;
}

// ---- The demo's articles ----

namespace {

// Reads the rows of "insert into sample values (...), (...);": integers
// and quoted texts, '' for a quote inside '...', backslash escapes inside
// E'...'.
class SqlRows {
 public:
  SqlRows(std::string_view file, std::string_view sql) : file_(file), sql_(sql) {}

  base::Result<std::vector<std::vector<std::string>>> Read(std::string_view statement) {
    const std::size_t at = sql_.find(statement);
    if (at == std::string_view::npos)
      return base::Fail(fmt::format("{}: no \"{}\" statement", file_, statement));
    pos_ = at + statement.size();
    std::vector<std::vector<std::string>> rows;
    for (;;) {
      Skip();
      if (!Take('(')) return Fault("expected \"(\" to begin a row");
      auto& row = rows.emplace_back();
      for (;;) {
        Skip();
        auto v = Value();
        if (!v) return std::unexpected(v.error());
        row.push_back(*std::move(v));
        Skip();
        if (Take(',')) continue;
        if (Take(')')) break;
        return Fault("expected \",\" or \")\" in a row");
      }
      Skip();
      if (Take(',')) continue;
      if (Take(';')) return rows;
      return Fault("expected \",\" or \";\" after a row");
    }
  }

 private:
  std::unexpected<base::Error> Fault(std::string_view what) const {
    const auto line = 1 + std::count(sql_.begin(), sql_.begin() + static_cast<long>(pos_), '\n');
    return base::Fail(fmt::format("{}:{}: {}", file_, line, what));
  }

  void Skip() {
    for (;;) {
      while (pos_ < sql_.size() && (sql_[pos_] == ' ' || sql_[pos_] == '\n' || sql_[pos_] == '\t' ||
                                    sql_[pos_] == '\r')) {
        ++pos_;
      }
      if (sql_.substr(pos_, 2) != "--") return;
      while (pos_ < sql_.size() && sql_[pos_] != '\n') ++pos_;
    }
  }

  bool Take(char c) {
    if (pos_ >= sql_.size() || sql_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  base::Result<std::string> Value() {
    const bool escapes = pos_ < sql_.size() && (sql_[pos_] == 'E' || sql_[pos_] == 'e');
    if (escapes) ++pos_;
    if (!Take('\'')) {
      if (escapes) return Fault("expected a quote after E");
      const std::size_t start = pos_;
      if (pos_ < sql_.size() && sql_[pos_] == '-') ++pos_;
      while (pos_ < sql_.size() && sql_[pos_] >= '0' && sql_[pos_] <= '9') ++pos_;
      if (pos_ == start) return Fault("expected a number or a quoted text");
      return std::string(sql_.substr(start, pos_ - start));
    }
    std::string out;
    for (;;) {
      if (pos_ >= sql_.size()) return Fault("unterminated quoted text");
      const char c = sql_[pos_++];
      if (c == '\'') {
        if (!Take('\'')) return out;
        out += '\'';
      } else if (c == '\\' && escapes && pos_ < sql_.size()) {
        const char e = sql_[pos_++];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      } else {
        out += c;
      }
    }
  }

  std::string_view file_;
  std::string_view sql_;
  std::size_t pos_ = 0;
};

// "1 day 3 hours", "48 minutes" and the like, in seconds.
base::Result<std::int64_t> IntervalSeconds(std::string_view text) {
  std::int64_t total = 0;
  std::size_t pos = 0;
  bool any = false;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos == text.size()) break;
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), n);
    if (ec != std::errc()) return base::Fail(fmt::format("age \"{}\": expected a number", text));
    pos = static_cast<std::size_t>(ptr - text.data());
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ') ++pos;
    std::string_view unit = text.substr(start, pos - start);
    if (unit.ends_with('s')) unit.remove_suffix(1);
    const std::int64_t scale = unit == "second"   ? 1
                               : unit == "minute" ? 60
                               : unit == "hour"   ? 3600
                               : unit == "day"    ? 86400
                                                  : 0;
    if (scale == 0) return base::Fail(fmt::format("age \"{}\": unknown unit", text));
    total += n * scale;
    any = true;
  }
  if (!any) return base::Fail(fmt::format("age \"{}\" is empty", text));
  return total;
}

// The local midnight that begins the day of `t`, as seconds since 1970.
std::int64_t MidnightOf(const timeutil::Time& t) {
  const timeutil::Civil c = timeutil::ToCivil(t);
  return timeutil::DaysFromCivil(c.year, c.month, c.day) * 86400 - t.utc_offset;
}

}  // namespace

base::Result<std::vector<model::DisplayArticle>> DemoArticles(std::string_view file,
                                                              std::string_view sql,
                                                              const timeutil::Time& now) {
  auto rows = SqlRows(file, sql).Read("insert into sample values");
  if (!rows) return std::unexpected(rows.error());
  const std::int64_t midnight = MidnightOf(now);
  std::vector<model::DisplayArticle> articles;
  for (const auto& row : *rows) {
    // The columns of the script's table "sample".
    if (row.size() != 7)
      return base::Fail(fmt::format("{}: a sample row has {} values, not 7", file, row.size()));
    model::DisplayArticle a;
    auto age = IntervalSeconds(row[1]);
    if (!age) return base::Fail(fmt::format("{}: {}", file, age.error().message()));
    std::from_chars(row[0].data(), row[0].data() + row[0].size(), a.ID);
    std::from_chars(row[2].data(), row[2].data() + row[2].size(), a.SourceId);
    a.Title = row[3];
    a.Slug = row[4];
    a.OriginalUrl = row[5];
    a.Content.text = row[6];
    // As the script stores them: today's (ids from 1000 up) never reach
    // back past today's midnight, and keep their order after it.
    a.CreatedAt = now;
    a.CreatedAt.unix_seconds = now.unix_seconds - *age;
    if (a.ID >= 1000)
      a.CreatedAt.unix_seconds = std::max(a.CreatedAt.unix_seconds, midnight + (a.ID - 1000));
    articles.push_back(std::move(a));
  }
  return articles;
}

base::Result<SampleData> DemoData(std::string_view page, const timeutil::Time& now) {
  auto all = DemoArticles("scripts/demo.sql", kDemoSql, now);
  if (!all) return std::unexpected(all.error());
  const std::int64_t midnight = MidnightOf(now);
  SampleData data;
  for (auto& a : *all) {
    if (a.CreatedAt.unix_seconds < midnight || a.CreatedAt.unix_seconds >= midnight + 86400)
      continue;
    database::FillDisplayFields(a);
    data.articles.push_back(std::move(a));
  }
  std::sort(data.articles.begin(), data.articles.end(),
            [](const auto& x, const auto& y) { return x.ID > y.ID; });
  if (page == kHomePage) {
    data.title = std::string(server::kHomeTitle);
    return data;
  }
  if (data.articles.empty()) return base::Fail("scripts/demo.sql: no article of today");
  data.articles.resize(1);
  auto& article = data.articles[0];
  article.Content.text = database::LineBreaksToHTML(article.Content.text);
  data.title = article.Title;
  return data;
}

}  // namespace tplcheck
