// The data the pages hand to their templates, and how the pages' records
// look there: a DisplayArticle exposes exactly its fields, by their names,
// to {{.Field}}.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "internal/model/model.h"
#include "lib/template/value.h"

template <>
struct tmpl::RecordTraits<model::DisplayArticle> {
  using A = model::DisplayArticle;
  static constexpr std::string_view name = "DisplayArticle";
  static constexpr tmpl::Field fields[] = {
      tmpl::FieldOf<&A::ID>("ID"),
      tmpl::FieldOf<&A::Title>("Title"),
      tmpl::FieldOf<&A::Content>("Content"),
      tmpl::FieldOf<&A::Slug>("Slug"),
      tmpl::FieldOf<&A::OriginalUrl>("OriginalUrl"),
      tmpl::FieldOf<&A::SourceId>("SourceId"),
      tmpl::FieldOf<&A::CreatedAt>("CreatedAt"),
      tmpl::FieldOf<&A::FormatedCreatedAt>("FormatedCreatedAt"),
      tmpl::FieldOf<&A::SourceName>("SourceName"),
  };
};

namespace server {

// The names of the two page templates, which the template files define.
inline constexpr std::string_view kHomePage = "homeHTML";
inline constexpr std::string_view kArticlePage = "articleHTML";

// The home page's title.
inline constexpr std::string_view kHomeTitle = "Pocetna";

// The data of "homeHTML": "title" and "articles", a list of DisplayArticle
// records. It holds views of `title` and of the list's data, which must
// outlive every use of it.
inline tmpl::Value homePageData(std::string_view title, tmpl::Value articles) {
  return tmpl::Value::Map({
      {"title", tmpl::Value::View(title)},
      {"articles", std::move(articles)},
  });
}
inline tmpl::Value homePageData(std::string_view title,
                                std::span<const model::DisplayArticle> articles) {
  return homePageData(title, tmpl::Value::ListOf(articles));
}

// The data of "articleHTML": "title" (the article page gives the article's
// Title) and "article". Views, as above.
inline tmpl::Value articlePageData(std::string_view title, const model::DisplayArticle& article) {
  return tmpl::Value::Map({
      {"title", tmpl::Value::View(title)},
      {"article", tmpl::Value::Record(article)},
  });
}

}  // namespace server
