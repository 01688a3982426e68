// How the pages' records look to templates: a DisplayArticle exposes
// exactly its fields, by their names, to {{.Field}}.
#pragma once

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
