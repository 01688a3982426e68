// DisplayArticle: one article as the pages show it, and the news portals
// that articles come from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/template/html.h"
#include "lib/time/time.h"

namespace model {

// Source constants: the value of the column source_id for each portal.
inline constexpr std::int64_t KlixSource = 1;
inline constexpr std::int64_t SrpskainfoSource = 2;
inline constexpr std::int64_t BljesakSource = 3;

// The seven stored columns of a row of `articles`, then the two display
// fields worked out when the row is read. Templates reach the fields by
// these names. The texts are views: of the received rows and of the labels
// made for them, kept in the memory of the query that read the record (see
// database::ArticlesForDay), which the record must not outlive.
struct DisplayArticle {
  std::int64_t ID = 0;
  std::string_view Title;
  tmpl::HTMLView Content;  // trusted: inserted into the page as markup
  std::string_view Slug;
  std::string_view OriginalUrl;
  std::int64_t SourceId = 0;
  timeutil::Time CreatedAt;
  std::string_view FormatedCreatedAt;
  std::string_view SourceName;

  friend bool operator==(const DisplayArticle&, const DisplayArticle&) = default;
};

// The label of the portal with this source id; "dudirevivud" for any id
// that is not a known portal.
std::string_view SourceName(std::int64_t sourceId);

}  // namespace model
