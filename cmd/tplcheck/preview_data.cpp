#include "cmd/tplcheck/preview_data.h"

#include <algorithm>
#include <utility>

#include "cmd/tplcheck/json.h"
#include "cmd/tplcheck/sample_data.h"
#include "internal/database/articles.h"
#include "internal/database/display.h"
#include "internal/server/page_data.h"
#include "lib/time/time.h"

namespace tplcheck {

const model::DisplayArticle* PreviewData::Find(std::int64_t id, std::string_view slug) const {
  auto it = std::find_if(articles.begin(), articles.end(),
                         [&](const auto& a) { return a.ID == id && a.Slug == slug; });
  return it == articles.end() ? nullptr : &*it;
}

PreviewSource DemoSource() {
  return []() -> base::Result<PreviewData> {
    const timeutil::Time now = timeutil::Now();
    auto home = DemoData(kHomePage, now);
    if (!home) return std::unexpected(home.error());
    auto memory = std::make_shared<heap::Arena>();
    auto all = DemoArticles(kDemoArticlesFile, kDemoArticles, now, *memory);
    if (!all) return std::unexpected(all.error());
    PreviewData data{std::move(home->title),
                     std::move(home->articles),
                     std::move(*all),
                     {},
                     {home->memory, memory}};
    for (auto& a : data.articles) {
      database::FillDisplayFields(a, *memory);
      a.Content.text = database::LineBreaksToHTML(a.Content.text, *memory);
    }
    return data;
  };
}

PreviewSource FileSource(std::string path) {
  return [path = std::move(path)]() -> base::Result<PreviewData> {
    auto json = ReadJsonFile(path);
    if (!json) return std::unexpected(json.error());
    const bool article_form = json->kind == Json::Kind::kObject &&
                              std::any_of(json->members.begin(), json->members.end(),
                                          [](const auto& m) { return m.first == "article"; });
    auto page = DataFromJson(article_form ? kArticlePage : kHomePage, path, *json);
    if (!page) return std::unexpected(page.error());
    PreviewData data;
    data.memory = {page->memory};
    data.articles = page->articles;
    if (article_form) {
      data.home_title = std::string(server::kHomeTitle);
      data.home = std::move(page->articles);
      data.article_title = std::move(page->title);
    } else {
      data.home_title = std::move(page->title);
      data.home = std::move(page->articles);
    }
    return data;
  };
}

}  // namespace tplcheck
