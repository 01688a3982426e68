#include "cmd/tplcheck/demo_articles.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "cmd/tplcheck/json.h"

namespace tplcheck {

namespace {

// Today's articles have ids from this one up.
constexpr std::int64_t kFirstOfToday = 1000;

base::Result<model::DisplayArticle> Article(const JsonFields& json, const Json& v,
                                            std::int64_t& age_minutes, heap::Arena& memory) {
  if (auto ok = json.Want(v, Json::Kind::kObject, "a demo article"); !ok)
    return std::unexpected(ok.error());
  model::DisplayArticle a;
  bool has_age = false;
  for (const auto& [key, value] : v.members) {
    const std::string what = "\"" + key + "\"";
    base::Result<> ok;
    const auto text = [&](std::string_view& field) -> base::Result<> {
      auto t = json.Text(value, what);
      if (!t) return std::unexpected(t.error());
      field = memory.Copy(*t);
      return {};
    };
    const auto integer = [&](std::int64_t& field) -> base::Result<> {
      auto n = json.Integer(value, what);
      if (!n) return std::unexpected(n.error());
      field = *n;
      return {};
    };
    if (key == "ID") {
      ok = integer(a.ID);
    } else if (key == "AgeMinutes") {
      ok = integer(age_minutes);
      has_age = true;
    } else if (key == "SourceId") {
      ok = integer(a.SourceId);
    } else if (key == "Title") {
      ok = text(a.Title);
    } else if (key == "Slug") {
      ok = text(a.Slug);
    } else if (key == "OriginalUrl") {
      ok = text(a.OriginalUrl);
    } else if (key == "Content") {
      ok = text(a.Content.text);
    } else {
      return std::unexpected(json.AtKey(
          value, fmt::format("a demo article has no field \"{}\"; it has ID, AgeMinutes, "
                             "SourceId, Title, Slug, OriginalUrl and Content",
                             key)));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  if (!has_age) return std::unexpected(json.At(v, "a demo article needs its \"AgeMinutes\""));
  return a;
}

}  // namespace

std::int64_t MidnightOf(const timeutil::Time& t) {
  const timeutil::Civil c = timeutil::ToCivil(t);
  return timeutil::DaysFromCivil(c.year, c.month, c.day) * 86400 - t.utc_offset;
}

base::Result<std::vector<model::DisplayArticle>> DemoArticles(std::string_view file,
                                                              std::string_view json,
                                                              const timeutil::Time& now,
                                                              heap::Arena& memory) {
  auto root = ParseJson(file, json);
  if (!root) return std::unexpected(root.error());
  const JsonFields fields(file);
  if (auto ok = fields.Want(*root, Json::Kind::kObject, "the demo data"); !ok)
    return std::unexpected(ok.error());
  const Json* list = nullptr;
  for (const auto& [key, value] : root->members)
    if (key == "articles") list = &value;
  if (list == nullptr)
    return std::unexpected(fields.At(*root, "the demo data has no \"articles\""));
  if (auto ok = fields.Want(*list, Json::Kind::kArray, "\"articles\""); !ok)
    return std::unexpected(ok.error());

  const std::int64_t midnight = MidnightOf(now);
  std::vector<model::DisplayArticle> articles;
  for (const Json& item : list->items) {
    std::int64_t age_minutes = 0;
    auto a = Article(fields, item, age_minutes, memory);
    if (!a) return std::unexpected(a.error());
    a->CreatedAt = now;
    a->CreatedAt.unix_seconds = now.unix_seconds - age_minutes * 60;
    if (a->ID >= kFirstOfToday) {
      a->CreatedAt.unix_seconds =
          std::max(a->CreatedAt.unix_seconds, midnight + (a->ID - kFirstOfToday));
    }
    articles.push_back(*std::move(a));
  }
  return articles;
}

}  // namespace tplcheck
