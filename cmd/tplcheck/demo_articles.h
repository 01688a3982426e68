// The demo's articles: scripts/demo.json, which scripts/demo stores in its
// database and the checker previews the pages with. The file holds each
// article's age rather than a date, so that "today" is always the day the
// demo runs:
//
//   {"articles": [{"ID": 1014, "AgeMinutes": 3, "SourceId": 1, "Title": "...",
//                  "Slug": "...", "OriginalUrl": "...", "Content": "..."}, ...]}
//
// Articles with ids from 1000 up are today's; the others are of earlier
// days. scripts/demo.sql dates them by the same rule as DemoArticles.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/heap/arena.h"
#include "lib/time/time.h"

namespace tplcheck {

// The text of scripts/demo.json, built into the program, and the name it
// goes by in errors.
extern const std::string_view kDemoArticles;
inline constexpr std::string_view kDemoArticlesFile = "scripts/demo.json";

// The articles of the demo data `json` (which `file` names in errors), as
// the demo stores them when it starts at `now`: each created its age before
// `now`, except that today's never reach back past the midnight that began
// today's date, and keep their order after it (an id's distance from 1000
// in seconds). The display fields are left empty; the texts are kept in
// `memory`.
base::Result<std::vector<model::DisplayArticle>> DemoArticles(std::string_view file,
                                                              std::string_view json,
                                                              const timeutil::Time& now,
                                                              heap::Arena& memory);

// The local midnight that begins the day of `t`, as seconds since 1970.
std::int64_t MidnightOf(const timeutil::Time& t);

}  // namespace tplcheck
