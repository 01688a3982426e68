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

ArticlesForDayResult ArticlesForDay(sql::DB& store, const timeutil::Time& day) {
  ArticlesForDayResult result;
  auto stmt = store.Prepare(kArticlesForDayQuery);
  if (!stmt) {
    result.err = stmt.error();
    return result;
  }
  auto [todayDate, tomorrowDate] = DayBounds(day);
  // Declared after the statement, the cursor is released before it.
  auto rows = stmt->Query({todayDate, tomorrowDate});
  if (!rows) {
    result.err = rows.error();
    return result;
  }
  rows->KeepIn(*result.memory);
  while (rows->Next()) {
    model::DisplayArticle article;
    if (auto read = ScanArticle(*rows, article); !read) {
      result.err = read.error();
      return result;
    }
    FillDisplayFields(article, *result.memory);
    result.articles.push_back(std::move(article));
  }
  // Fetching that stopped early is a failure, not a shorter day.
  if (auto fetched = rows->Err(); !fetched) result.err = fetched.error();
  return result;
}

ArticleByIDResult ArticleByID(sql::DB& store, std::int64_t ID, std::string_view slug) {
  ArticleByIDResult result;
  auto stmt = store.Prepare(kArticleByIDQuery);
  if (!stmt) {
    result.err = stmt.error();
    return result;
  }
  // The server would refuse such a slug as a parameter; no row can match it.
  if (!IsStorableText(slug)) {
    result.err = sql::NoRowsError();
    return result;
  }

  model::DisplayArticle article;
  const std::string id = std::to_string(ID);
  sql::Row row = stmt->QueryRow({id, slug});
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
