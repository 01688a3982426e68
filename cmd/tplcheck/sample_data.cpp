#include "cmd/tplcheck/sample_data.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/tplcheck/created_at.h"
#include "cmd/tplcheck/demo_articles.h"
#include "internal/database/articles.h"
#include "internal/database/display.h"
#include "internal/server/page_data.h"

namespace tplcheck {

// Any name but kArticlePage gets the home page. at(0) throws when there is no article, so data for
// the article page must hold one; DataFromJson and DemoData both fail rather than return it
// without.
tmpl::Value SampleData::Page(std::string_view page) const {
  if (page == kArticlePage) return server::articlePageData(title, articles.at(0));
  return server::homePageData(title, articles);
}

// ---- Page data from JSON ----

namespace {

// An article of a page data file.
class JsonData : public JsonFields {
 public:
  // Texts are kept in `memory`.
  JsonData(std::string_view file, heap::Arena& memory) : JsonFields(file), memory_(memory) {}

  base::Result<model::DisplayArticle> Article(const Json& v) const {
    if (auto ok = Want(v, Json::Kind::kObject, "an article"); !ok)
      return std::unexpected(ok.error());
    model::DisplayArticle a;
    bool has_label = false, has_source_name = false;
    for (const auto& [key, value] : v.members) {
      const std::string what = "\"" + key + "\"";
      base::Result<> ok;
      auto text = [&](std::string_view& field) {
        auto t = Text(value, what);
        if (t) field = memory_.Copy(*t);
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
    if (!has_label)
      a.FormatedCreatedAt = memory_.Copy(database::CreatedAtLabel(a.CreatedAt, timeutil::Now()));
    if (!has_source_name) a.SourceName = model::SourceName(a.SourceId);
    return a;
  }

 private:
  heap::Arena& memory_;
};

}  // namespace

base::Result<SampleData> DataFromJson(std::string_view page, std::string_view file,
                                      const Json& root) {
  SampleData data;
  const JsonData json(file, *data.memory);
  if (auto ok = json.Want(root, Json::Kind::kObject, "the page data"); !ok)
    return std::unexpected(ok.error());
  const bool home = page == kHomePage;
  const std::string_view list_key = home ? "articles" : "article";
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
  if (!has_title) data.title = std::string(home ? server::kHomeTitle : data.articles[0].Title);
  return data;
}

// ---- The demo's pages ----

base::Result<SampleData> DemoData(std::string_view page, const timeutil::Time& now) {
  SampleData data;
  auto all = DemoArticles(kDemoArticlesFile, kDemoArticles, now, *data.memory);
  if (!all) return std::unexpected(all.error());
  const std::int64_t midnight = MidnightOf(now);
  for (auto& a : *all) {
    if (a.CreatedAt.unix_seconds < midnight || a.CreatedAt.unix_seconds >= midnight + 86400)
      continue;
    database::FillDisplayFields(a, *data.memory);
    data.articles.push_back(std::move(a));
  }
  std::sort(data.articles.begin(), data.articles.end(),
            [](const auto& x, const auto& y) { return x.ID > y.ID; });
  if (page == kHomePage) {
    data.title = std::string(server::kHomeTitle);
    return data;
  }
  if (data.articles.empty())
    return base::Fail(fmt::format("{}: no article of today", kDemoArticlesFile));
  data.articles.resize(1);
  auto& article = data.articles[0];
  article.Content.text = database::LineBreaksToHTML(article.Content.text, *data.memory);
  data.title = std::string(article.Title);
  return data;
}

}  // namespace tplcheck
