#include "internal/database/articles.h"

#include <fmt/format.h>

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

// Reads the seven columns of the current row into a new record, the content
// into `content`.
template <class Cursor>
base::Result<> ScanArticle(Cursor& cursor, model::DisplayArticle& a, std::string& content) {
  return cursor.Scan(&a.ID, &a.Title, &content, &a.Slug, &a.OriginalUrl, &a.SourceId, &a.CreatedAt);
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

std::string LineBreaksToHTML(std::string_view content) {
  std::string out;
  out.reserve(content.size() + content.size() / 8);
  for (char c : content) {
    if (c == '\n') out += "<br>";
    out += c;
  }
  return out;
}

ArticlesForDayResult ArticlesForDay(sql::DB& store, const timeutil::Time& day) {
  auto stmt = store.Prepare(kArticlesForDayQuery);
  if (!stmt) return {{}, stmt.error()};
  auto [todayDate, tomorrowDate] = DayBounds(day);
  // Declared after the statement, the cursor is released before it.
  auto rows = stmt->Query({todayDate, tomorrowDate});
  if (!rows) return {{}, rows.error()};

  ArticlesForDayResult result;
  while (rows->Next()) {
    model::DisplayArticle article;
    std::string content;
    if (auto read = ScanArticle(*rows, article, content); !read) {
      result.err = read.error();
      return result;
    }
    article.Content = tmpl::HTML{std::move(content)};
    FillDisplayFields(article);
    result.articles.push_back(std::move(article));
  }
  // Fetching that stopped early is a failure, not a shorter day.
  if (auto fetched = rows->Err(); !fetched) result.err = fetched.error();
  return result;
}

ArticleByIDResult ArticleByID(sql::DB& store, std::int64_t ID, std::string_view slug) {
  auto stmt = store.Prepare(kArticleByIDQuery);
  if (!stmt) return {{}, stmt.error()};
  // The server would refuse such a slug as a parameter; no row can match it.
  if (!IsStorableText(slug)) return {{}, sql::NoRowsError()};

  model::DisplayArticle article;
  std::string content;
  const std::string id = std::to_string(ID);
  sql::Row row = stmt->QueryRow({id, slug});
  if (auto read = ScanArticle(row, article, content); !read) return {{}, read.error()};
  FillDisplayFields(article);
  article.Content = tmpl::HTML{LineBreaksToHTML(content)};
  return {std::move(article), std::nullopt};
}

}  // namespace database
