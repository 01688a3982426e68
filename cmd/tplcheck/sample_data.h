// Sample page data for previewing a page without a database: read from a
// JSON file shaped like the page data, or made from the demo's articles
// (demo_articles.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tplcheck/created_at.h"
#include "cmd/tplcheck/demo_articles.h"
#include "cmd/tplcheck/json.h"
#include "internal/model/model.h"
#include "internal/server/page_data.h"
#include "lib/base/error.h"
#include "lib/heap/arena.h"
#include "lib/template/value.h"
#include "lib/time/time.h"

namespace tplcheck {

// The two pages, by the names of their templates.
using server::kArticlePage;
using server::kHomePage;

// One page's data. For "articleHTML", `articles` holds the one article.
struct SampleData {
  std::string title;
  std::vector<model::DisplayArticle> articles;
  // Holds the texts of the articles, which are views of it.
  std::shared_ptr<heap::Arena> memory = std::make_shared<heap::Arena>();

  // The page data of `page` (one of the two above), as the page handlers
  // make it. It holds views of this object, which must outlive it.
  tmpl::Value Page(std::string_view page) const;
};

// The data of `page` from a parsed JSON file `file`:
//   homeHTML:    {"title": "...", "articles": [ARTICLE, ...]}
//   articleHTML: {"title": "...", "article": ARTICLE}
// where ARTICLE is an object of the fields of an article (ID, Title,
// Content, Slug, OriginalUrl, SourceId, CreatedAt, FormatedCreatedAt,
// SourceName). Keys that are left out take what the page would have:
// "title" is "Pocetna" on the home page and the article's Title on the
// article page; "articles" is empty; FormatedCreatedAt and SourceName are
// worked out from CreatedAt and SourceId. CreatedAt is written
// "2026-12-21T09:41:27+01:00" (or with "Z", or a space for the "T").
// Unknown keys are errors, since the page would never have them.
base::Result<SampleData> DataFromJson(std::string_view page, std::string_view file,
                                      const Json& root);

// The demo's articles (demo_articles.h) as they would be stored when the
// demo starts at `now`: the home page lists those created today, newest
// first; the article page shows the newest of them.
base::Result<SampleData> DemoData(std::string_view page, const timeutil::Time& now);

}  // namespace tplcheck
