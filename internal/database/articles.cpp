#include "internal/database/articles.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/database/display.h"
#include "lib/base/utf8.h"

namespace database {
namespace {

constexpr std::string_view kArticlesForDayQuery =
    "\n     select id,title, content, slug, original_url, source_id, created_at from articles "
    "where created_at > $1 and created_at < $2 and LENGTH(content) > 10 order by id desc;\n\t\t ";
static_assert(kArticlesForDayQuery.size() == 176);

constexpr std::string_view kArticleByIDQuery =
    "\n     select id,title, content, slug, original_url, source_id, created_at from articles "
    "where id = $1 and slug = $2;\n\t\t ";
static_assert(kArticleByIDQuery.size() == 120);

// True when `s` is text a UTF-8 database can hold: well-formed UTF-8 (no
// overlong forms, surrogates or code points past U+10FFFF) without NUL.
bool IsStorableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && base::IsValidUtf8(s);
}

// Reads the seven columns of the current row into `a`: its texts are views
// of the row, which the cursor keeps in the result's memory.
template <class Cursor>
base::Result<> ScanArticle(Cursor& cursor, model::DisplayArticle& a) {
  return cursor.Scan(&a.ID, &a.Title, &a.Content.text, &a.Slug, &a.OriginalUrl, &a.SourceId,
                     &a.CreatedAt);
}

}  // namespace

std::pair<std::string, std::string> DayBounds(const timeutil::Time& day) {
  timeutil::Civil c = timeutil::ToCivil(day);
  std::int64_t year = 0;
  int month = 0, mday = 0;
  timeutil::CivilFromDays(timeutil::DaysFromCivil(c.year, c.month, c.day) + 1, year, month, mday);
  return {fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day),
          fmt::format("{:04}-{:02}-{:02}", year, month, mday)};
}

namespace {

// The length of `content` with "<br>" before each line feed.
std::size_t LineBreaksSize(std::string_view content) {
  return content.size() +
         4 * static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

// Writes `content` with "<br>" before each line feed to `out`, which has
// room for LineBreaksSize(content) bytes.
void WriteLineBreaks(std::string_view content, char* out) {
  for (char c : content) {
    if (c == '\n') out = std::copy_n("<br>", 4, out);
    *out++ = c;
  }
}

}  // namespace

std::string LineBreaksToHTML(std::string_view content) {
  std::string out(LineBreaksSize(content), '\0');
  WriteLineBreaks(content, out.data());
  return out;
}

std::string_view LineBreaksToHTML(std::string_view content, heap::Arena& memory) {
  const std::size_t size = LineBreaksSize(content);
  if (size == 0) return {};
  char* out = memory.Bytes(size);
  WriteLineBreaks(content, out);
  return {out, size};
}

DayArticles::DayArticles(sql::DB& store, const timeutil::Time& day, heap::Arena& memory)
    : memory_(memory) {
  auto [todayDate, tomorrowDate] = DayBounds(day);
  auto rows = store.Query(kArticlesForDayQuery, {todayDate, tomorrowDate});
  if (!rows) {
    err_ = rows.error();
    return;
  }
  rows_.emplace(std::move(*rows));
  rows_->KeepIn(memory_);
}

const model::DisplayArticle* DayArticles::Next() {
  if (!rows_) return nullptr;
  if (rows_->Next()) {
    current_ = {};
    if (auto read = ScanArticle(*rows_, current_); !read) {
      err_ = read.error();
    } else {
      FillDisplayFields(current_, memory_);
      return &current_;
    }
  } else if (auto fetched = rows_->Err(); !fetched) {
    // Fetching that stopped early is a failure, not a shorter day.
    err_ = fetched.error();
  }
  rows_.reset();
  return nullptr;
}

const std::optional<base::Error>& DayArticles::Finish() {
  while (Next() != nullptr) {
  }
  return err_;
}

ArticlesForDayResult ArticlesForDay(sql::DB& store, const timeutil::Time& day) {
  ArticlesForDayResult result;
  DayArticles rows(store, day, *result.memory);
  while (const model::DisplayArticle* article = rows.Next()) result.articles.push_back(*article);
  result.err = rows.Finish();
  return result;
}

ArticleByIDResult ArticleByID(sql::DB& store, std::int64_t ID, std::string_view slug) {
  ArticleByIDResult result;
  // The server would refuse such a slug as a parameter; no row can match
  // it. The statement is still prepared, so that a store that is down or
  // refuses it says so.
  if (!IsStorableText(slug)) {
    auto stmt = store.Prepare(kArticleByIDQuery);
    result.err = stmt ? sql::NoRowsError() : stmt.error();
    return result;
  }

  model::DisplayArticle article;
  const std::string id = std::to_string(ID);
  sql::Row row = store.QueryRow(kArticleByIDQuery, {id, slug});
  if (auto read = ScanArticle(row.KeepIn(*result.memory), article); !read) {
    result.err = read.error();
    return result;
  }
  FillDisplayFields(article, *result.memory);
  article.Content.text = LineBreaksToHTML(article.Content.text, *result.memory);
  result.article = article;
  return result;
}

}  // namespace database
