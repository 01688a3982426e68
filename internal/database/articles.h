// The two read queries of the article store.
//
// Both run one statement on the caller's handle, which they leave open, and
// release the statement (and first its cursor) before they return, on every
// path. Failures come from the SQL layer unchanged, text and code: a
// connection that cannot be made, a server error, "sql: no rows in result
// set" (kNotFound), or "sql: Scan error on column index N, name \"col\":
// reason" (kScan).
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/heap/arena.h"
#include "lib/sql/sql.h"
#include "lib/time/time.h"

namespace database {

// The memory of one query's records: the rows as they were received, the
// labels made for them and the list itself. The records' texts are views of
// it; it goes back to the pool of blocks (heap::Arena) with the result.
using RecordMemory = std::unique_ptr<heap::Arena>;

struct ArticlesForDayResult {
  RecordMemory memory = std::make_unique<heap::Arena>();
  // The records read, highest id first; on a failure, those read before it.
  std::pmr::vector<model::DisplayArticle> articles{memory.get()};
  std::optional<base::Error> err;
};

// The articles created on `day`'s calendar date in `day`'s own zone (after
// the midnight that begins it and before the next one), whose content is
// longer than 10 characters, highest id first, display fields filled. A
// failure while the rows arrive, a row that cannot be read included, is
// reported in `err`.
ArticlesForDayResult ArticlesForDay(sql::DB& store, const timeutil::Time& day);

struct ArticleByIDResult {
  RecordMemory memory = std::make_unique<heap::Arena>();
  // The empty record whenever `err` is set.
  model::DisplayArticle article;
  std::optional<base::Error> err;
};

// The article whose id is `ID` and whose slug is `slug` (compared by the
// database), with display fields filled and "<br>" before each line feed of
// its content. No match, and a slug that the database cannot hold as text
// (invalid UTF-8 or a NUL byte, which no stored slug can equal), give
// sql::NoRowsError() ("sql: no rows in result set", kNotFound).
ArticleByIDResult ArticleByID(sql::DB& store, std::int64_t ID, std::string_view slug);

// The query texts of `day`: its calendar date in its own zone and the date
// after it, each "YYYY-MM-DD".
std::pair<std::string, std::string> DayBounds(const timeutil::Time& day);

// `content` with "<br>" put before every line feed; nothing else changes.
std::string LineBreaksToHTML(std::string_view content);
// The same, kept in `memory`.
std::string_view LineBreaksToHTML(std::string_view content, heap::Arena& memory);

}  // namespace database
