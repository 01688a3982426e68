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

// The same articles read one at a time as their rows arrive, so that a page
// can be made of the first while the last are on their way:
//
//   heap::Arena memory;
//   DayArticles day(store, timeutil::Now(), memory);
//   while (const model::DisplayArticle* a = day.Next()) ... *a ...
//   if (const auto& err = day.Finish()) ... the day failed ...
//
// The statement, its cursor and their release are ArticlesForDay's, in the
// same order, with the same failures.
class DayArticles {
 public:
  // Prepares and runs the day's statement, in one round trip; a failure of
  // either ends the reading at once (Failure()). The records' texts are kept in `memory`,
  // which must outlive them and this reader.
  DayArticles(sql::DB& store, const timeutil::Time& day, heap::Arena& memory);
  DayArticles(const DayArticles&) = delete;
  DayArticles& operator=(const DayArticles&) = delete;

  // The next article, display fields filled, valid until the next call (its
  // texts as long as the memory); null once the rows have ended or failed.
  const model::DisplayArticle* Next();
  // Reads the rows left, each as Next does, and releases the cursor, then
  // the statement: the failure that ended the reading, if any.
  const std::optional<base::Error>& Finish();
  // The failure so far, if any.
  const std::optional<base::Error>& Failure() const { return err_; }

 private:
  heap::Arena& memory_;
  // The cursor releases its statement after itself.
  std::optional<sql::Rows> rows_;
  model::DisplayArticle current_;
  std::optional<base::Error> err_;
};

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
