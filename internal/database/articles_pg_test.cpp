// The two queries against a real server whose TimeZone is the site's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/database/articles.h"
#include "internal/database/test_time.h"
#include "tests/fixtures/articles_schema.h"
#include "tests/fixtures/pg_server.h"

namespace database {
namespace {

// The table without its primary key: the queries must also cope with a table
// whose ids repeat, which is how a collector may have made it.
const std::string& Table() {
  static const std::string sql =
      "drop schema public cascade; create schema public;\n"
      "grant usage on schema public to quellbrook;\n"
      "alter role quellbrook in database quellbrookweb reset all;\n" +
      fixtures::ArticlesSchema() +
      "alter table articles drop constraint articles_pkey;\n"
      "grant select on articles to quellbrook;\n";
  return sql;
}

fixtures::PgServer& Server() {
  fixtures::PgServer::Options options;
  options.timezone = "Europe/Sarajevo";
  return fixtures::PgServer::Shared(options);
}

std::vector<std::int64_t> IDs(std::span<const model::DisplayArticle> articles) {
  std::vector<std::int64_t> ids;
  for (const auto& a : articles) ids.push_back(a.ID);
  return ids;
}

// Gives each test a running server, a freshly made empty table and a handle of its own.
class ArticleStoreTest : public ::testing::Test {
 protected:
  // The server has to run before the script, and the table is ready before the handle is opened. A
  // fatal failure here makes gtest skip the test body, so a body can count on db_ being set.
  void SetUp() override {
    ASSERT_TRUE(Server().Start().has_value());
    Server().PsqlOrFail(Table());
    auto db = sql::DB::Open("postgres", Server().ConnInfo());
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_.emplace(std::move(*db));
  }
  // One test stops the server; starting it again here keeps that from reaching whatever uses the
  // server next.
  void TearDown() override { ASSERT_TRUE(Server().Start().has_value()); }

  // Inserts rows given as SQL value lists of the seven columns.
  void Insert(const std::vector<std::string>& rows) {
    // The rows go in as raw SQL, in the order given, which lets a test write NULL, E'' strings and
    // repeated ids. There is no column list, so each row must follow the table's order: id, title,
    // content, slug, original_url, source_id, created_at.
    std::string sql;
    for (const auto& row : rows) sql += "insert into articles values (" + row + ");\n";
    Server().PsqlOrFail(sql);
  }

  sql::DB& db() { return *db_; }

 private:
  // Empty until SetUp opens the handle; db() dereferences it without a check.
  std::optional<sql::DB> db_;
};

// 12:00 at +02:00 is 10:00 UTC, so the date is 15 June in both zones and tests that use it do not
// depend on which one counts.
const timeutil::Time kNoonInSarajevo = ClockAt(2021, 6, 15, 12, 0, 0, 2 * 3600);

TEST_F(ArticleStoreTest, DayListHoldsRowsStrictlyBetweenTheMidnightsHighestIdFirst) {
  Insert({
      "1, 't', 'long enough text', 's', 'u', 1, '2021-06-15 00:00:00+02'",
      "2, 't', 'long enough text', 's', 'u', 1, '2021-06-15 00:00:00.000001+02'",
      "3, 't', 'long enough text', 's', 'u', 1, '2021-06-16 00:00:00+02'",
      "4, 't', 'long enough text', 's', 'u', 1, '2021-06-15 23:59:59.999999+02'",
      "5, 't', 'long enough text', 's', 'u', 1, '2021-06-14 12:00:00+02'",
      "7, 't', 'long enough text', 's', 'u', 1, '2021-06-15 12:00:00+02'",
      "8, 't', 'long enough text', 's', 'u', 1, '2021-06-15 12:00:00+02'",
      "6, 't', 'long enough text', 's', 'u', 1, '2021-06-15 12:00:00+02'",
  });
  struct Case {
    const char* what;
    timeutil::Time day;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"noon", kNoonInSarajevo, {8, 7, 6, 4, 2}},
      // Already 16 June at UTC; the day's own date still counts.
      {"late evening west of UTC", ClockAt(2021, 6, 15, 23, 30, 0, -5 * 3600), {8, 7, 6, 4, 2}},
      // Still 14 June at UTC.
      {"early morning east of UTC", ClockAt(2021, 6, 15, 0, 30, 0, 9 * 3600), {8, 7, 6, 4, 2}},
      {"a day without articles", ClockAt(2021, 6, 20, 12, 0, 0, 0), {}},
  };
  for (const Case& c : cases) {
    auto [memory, articles, err] = ArticlesForDay(db(), c.day);
    EXPECT_FALSE(err.has_value()) << c.what << ": " << err->message();
    EXPECT_EQ(IDs(articles), c.ids) << c.what;
  }
}

TEST_F(ArticleStoreTest, DayListLeavesOutContentOfTenCharactersOrFewer) {
  Insert({
      "1, 't', 'abcdefghij', 's', 'u', 1, '2021-06-15 12:00+02'",
      "2, 't', 'abcdefghijk', 's', 'u', 1, '2021-06-15 12:00+02'",
      "3, 't', 'čćžšđčćžšđ', 's', 'u', 1, '2021-06-15 12:00+02'",
      "4, 't', 'čćžšđčćžšđč', 's', 'u', 1, '2021-06-15 12:00+02'",
      "5, 't', NULL, 's', 'u', 1, '2021-06-15 12:00+02'",
      "6, 't', '', 's', 'u', 1, '2021-06-15 12:00+02'",
  });
  auto [memory, articles, err] = ArticlesForDay(db(), kNoonInSarajevo);
  EXPECT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(IDs(articles), (std::vector<std::int64_t>{4, 2}));
}

TEST_F(ArticleStoreTest, DayListRecordsCarryTheColumnsAndTheirDisplayFields) {
  Insert(
      {"9, 'Naslov <b>', 'Prvi red\nDrugi red', 'naslov', 'https://klix.ba/a', 1,"
       " '2021-06-15 08:03:09.5+02'"});
  auto [memory, articles, err] = ArticlesForDay(db(), kNoonInSarajevo);
  ASSERT_FALSE(err.has_value()) << err->message();
  ASSERT_EQ(articles.size(), 1u);
  const model::DisplayArticle& a = articles[0];
  EXPECT_EQ(a.ID, 9);
  EXPECT_EQ(a.Title, "Naslov <b>");
  EXPECT_EQ(a.Content.text, "Prvi red\nDrugi red");  // no line breaks added here
  EXPECT_EQ(a.Slug, "naslov");
  EXPECT_EQ(a.OriginalUrl, "https://klix.ba/a");
  EXPECT_EQ(a.SourceId, 1);
  EXPECT_TRUE(a.CreatedAt.SameInstant(ClockAt(2021, 6, 15, 8, 3, 9, 2 * 3600, 500'000'000)));
  EXPECT_EQ(a.CreatedAt.utc_offset, 2 * 3600);
  EXPECT_EQ(a.FormatedCreatedAt, "06.15.2021. 08:03:09");
  EXPECT_EQ(a.SourceName, "klix");
}

TEST_F(ArticleStoreTest, DayListRowThatCannotBeReadEndsTheListWithItsFailure) {
  struct Case {
    const char* what;
    std::vector<std::string> rows;
    std::vector<std::int64_t> ids_before;
    std::string err;
  };
  const Case cases[] = {
      {"NULL title in the third row",
       {"30, 't', 'long enough text', 's', 'u', 1, '2021-06-15 12:00+02'",
        "20, 't', 'long enough text', 's', 'u', 2, '2021-06-15 12:00+02'",
        "10, NULL, 'long enough text', 's', 'u', 3, '2021-06-15 12:00+02'",
        "5, 't', 'long enough text', 's', 'u', 3, '2021-06-15 12:00+02'"},
       {30, 20},
       "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
       "unsupported"},
      {"NULL source_id",
       {"30, 't', 'long enough text', 's', 'u', NULL, '2021-06-15 12:00+02'"},
       {},
       "sql: Scan error on column index 5, name \"source_id\": converting NULL to int is "
       "unsupported"},
      {"NULL slug",
       {"30, 't', 'long enough text', 's', 'u', 1, '2021-06-15 12:00+02'",
        "20, 't', 'long enough text', NULL, 'u', 1, '2021-06-15 12:00+02'"},
       {30},
       "sql: Scan error on column index 3, name \"slug\": converting NULL to string is "
       "unsupported"},
  };
  for (const Case& c : cases) {
    Server().PsqlOrFail("truncate articles");
    Insert(c.rows);
    auto [memory, articles, err] = ArticlesForDay(db(), kNoonInSarajevo);
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->message(), c.err) << c.what;
    EXPECT_EQ(IDs(articles), c.ids_before) << c.what;
    // The handle is still usable for the caller.
    Server().PsqlOrFail("truncate articles");
    EXPECT_FALSE(ArticlesForDay(db(), kNoonInSarajevo).err.has_value()) << c.what;
  }
}

// A server error in the middle of the rows: `articles` is a view whose title
// fails for one row, and the plan (an index scan, no sort) computes it only
// as each row goes out.
TEST_F(ArticleStoreTest, DayListFetchThatStopsEarlyIsAFailureNotAShorterDay) {
  Server().PsqlOrFail(
      "drop table articles;\n"
      "create table article_rows (id bigint primary key, title text, content text, slug text,"
      " original_url text, source_id bigint, created_at timestamptz);\n"
      "alter role quellbrook in database quellbrookweb set enable_sort = off;\n"
      "alter role quellbrook in database quellbrookweb set enable_seqscan = off;\n"
      "create function title_of(id bigint, title text) returns text stable language plpgsql"
      " as $$ begin if id = 1 then raise exception 'storage broke at %', id; end if;"
      " return title; end $$;\n"
      "create view articles as select id, title_of(id, title) as title, content, slug,"
      " original_url, source_id, created_at from article_rows;\n"
      "grant select on articles to quellbrook; grant select on article_rows to quellbrook;\n"
      "insert into article_rows select n, 't', 'long enough text', 's', 'u', 1,"
      " '2021-06-15 12:00+02' from generate_series(1, 3) n;\n");
  auto [memory, articles, err] = ArticlesForDay(db(), kNoonInSarajevo);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->message().find("storage broke at 1"), std::string::npos) << err->message();
  EXPECT_EQ(IDs(articles), (std::vector<std::int64_t>{3, 2}));
}

TEST_F(ArticleStoreTest, MissingTableFailsBothQueriesWithTheServersMessage) {
  Server().PsqlOrFail("drop table articles");
  auto day = ArticlesForDay(db(), kNoonInSarajevo);
  ASSERT_TRUE(day.err.has_value());
  EXPECT_NE(day.err->message().find("relation \"articles\" does not exist"), std::string::npos)
      << day.err->message();
  EXPECT_TRUE(day.articles.empty());
  auto one = ArticleByID(db(), 1, "x");
  ASSERT_TRUE(one.err.has_value());
  // Equal texts show that neither query adds wording of its own to the server's message.
  EXPECT_EQ(one.err->message(), day.err->message());
  EXPECT_EQ(one.article.ID, 0);
}

TEST_F(ArticleStoreTest, ServerDownFailsBothQueriesWithEmptyResults) {
  // The article looked up below does exist, so a "not found" answer would be wrong here.
  Insert({"1, 't', 'long enough text', 'x', 'u', 1, '2021-06-15 12:00+02'"});
  // The handle has run no statement yet, so its first attempt to connect meets the stopped server.
  ASSERT_TRUE(Server().Stop().has_value());
  auto day = ArticlesForDay(db(), kNoonInSarajevo);
  ASSERT_TRUE(day.err.has_value());
  EXPECT_NE(day.err->message().find("refused"), std::string::npos) << day.err->message();
  EXPECT_TRUE(day.articles.empty());
  auto one = ArticleByID(db(), 1, "x");
  ASSERT_TRUE(one.err.has_value());
  EXPECT_NE(one.err->code(), base::ErrorCode::kNotFound) << "an outage is no missing article";
  EXPECT_EQ(one.article.ID, 0);
  EXPECT_TRUE(one.article.Title.empty());
}

TEST_F(ArticleStoreTest, LookupMatchesIdAndSlugExactly) {
  Insert({
      "42, 'Dugi', 'long enough text', 'its-slug', 'u', 2, '2021-06-15 12:00+02'",
      "-1, 'Minus', 'long enough text', 'x', 'u', 1, '2021-06-15 12:00+02'",
      "7, 'Kratki', 'kratko', 'short', 'u', 3, '2001-01-01 00:00+01'",
      "9223372036854775807, 'Max', 'long enough text', 'max', 'u', 1, '2021-06-15 12:00+02'",
      "11, 'Razmak', 'long enough text', 'a b', 'u', 1, '2021-06-15 12:00+02'",
      "12, 'Dvaput', 'first', 'twice', 'u', 1, '2021-06-15 12:00+02'",
      "12, 'Dvaput', 'second', 'twice', 'u', 1, '2021-06-15 12:00+02'",
  });
  struct Case {
    std::int64_t id;
    std::string slug;
    std::string title;  // empty: not found
  };
  const Case cases[] = {
      {42, "its-slug", "Dugi"},
      {42, "its-slug2", ""},
      {42, "its-slu", ""},
      {42, "Its-slug", ""},
      {43, "its-slug", ""},
      {-1, "x", "Minus"},
      {7, "short", "Kratki"},  // short content and another day: found all the same
      {9223372036854775807, "max", "Max"},
      {11, "a b", "Razmak"},
      {12, "twice", "Dvaput"},
      {42, "x' or '1'='1", ""},
      {42, "its-slug\xff", ""},  // not UTF-8: no stored slug can equal it
      {42, std::string("its-slug\0", 9), ""},
  };
  for (const Case& c : cases) {
    auto [memory, article, err] = ArticleByID(db(), c.id, c.slug);
    if (c.title.empty()) {
      ASSERT_TRUE(err.has_value()) << c.id << " " << c.slug;
      EXPECT_EQ(*err, sql::NoRowsError()) << c.id << " " << c.slug;
      EXPECT_EQ(article.ID, 0);
      EXPECT_TRUE(article.Title.empty());
    } else {
      EXPECT_FALSE(err.has_value()) << c.id << " " << c.slug << ": " << err->message();
      EXPECT_EQ(article.ID, c.id);
      EXPECT_EQ(article.Title, c.title);
      EXPECT_EQ(article.Slug, c.slug);
    }
  }
}

TEST_F(ArticleStoreTest, LookupFillsTheRecordAndBreaksContentLines) {
  Insert({
      "1, 'a', E'line one\\r\\nline two\\r\\n', 'crlf', 'https://b.ba/1', 3,"
      " '2021-12-25 08:03:09+01'",
      "2, 'a', E'one\\n\\ntwo', 'double', 'u', 2, '2021-12-25 08:03:09+01'",
      "3, 'a', E'ends\\n', 'trailing', 'u', 2, '2021-12-25 08:03:09+01'",
      "4, 'a', 'no breaks', 'none', 'u', 2, '2021-12-25 08:03:09+01'",
  });
  struct Case {
    std::int64_t id;
    std::string slug, content;
  };
  const Case cases[] = {
      {1, "crlf", "line one\r<br>\nline two\r<br>\n"},
      {2, "double", "one<br>\n<br>\ntwo"},
      {3, "trailing", "ends<br>\n"},
      {4, "none", "no breaks"},
  };
  for (const Case& c : cases) {
    auto [memory, article, err] = ArticleByID(db(), c.id, c.slug);
    ASSERT_FALSE(err.has_value()) << c.slug << ": " << err->message();
    EXPECT_EQ(article.Content.text, c.content) << c.slug;
  }
  auto [memory, article, err] = ArticleByID(db(), 1, "crlf");
  EXPECT_EQ(article.OriginalUrl, "https://b.ba/1");
  EXPECT_EQ(article.SourceId, 3);
  EXPECT_EQ(article.SourceName, "bljesak");
  // Shown in the connection's zone, Sarajevo's winter time.
  EXPECT_EQ(article.CreatedAt.utc_offset, 3600);
  EXPECT_EQ(article.FormatedCreatedAt, "12.25.2021. 08:03:09");
}

// A clock time stored without a zone is taken as UTC, whatever the
// connection's zone, and labelled against the real clock.
TEST_F(ArticleStoreTest, LookupTakesATimestampWithoutZoneAsUTC) {
  // The table is still empty, so changing the column type converts no stored value.
  Server().PsqlOrFail(
      "alter table articles alter created_at type timestamp;\n"
      "insert into articles values (1, 't', 'c', 'old', 'u', 1, '2021-12-25 08:03:09'),"
      " (2, 't', 'c', 'ahead', 'u', 1, (now() at time zone 'UTC') + interval '30 minutes');\n");
  auto old = ArticleByID(db(), 1, "old");
  ASSERT_FALSE(old.err.has_value()) << old.err->message();
  EXPECT_EQ(old.article.CreatedAt.utc_offset, 0);
  EXPECT_EQ(old.article.FormatedCreatedAt, "12.25.2021. 08:03:09");
  // Stored half an hour ahead of UTC: it looks younger than now by that much.
  auto ahead = ArticleByID(db(), 2, "ahead");
  ASSERT_FALSE(ahead.err.has_value()) << ahead.err->message();
  // By the time of the lookup the row is slightly less than 30 minutes ahead, say 29 min 59.9 s,
  // and rounding -29.998 down gives -30. This holds while insert and lookup are less than a minute
  // apart. Read as Sarajevo time, the row would lie in the past instead.
  EXPECT_EQ(ahead.article.FormatedCreatedAt, "Prije -30 minuta.");
}

TEST_F(ArticleStoreTest, LookupOfARowThatCannotBeReadGivesTheEmptyRecord) {
  Insert({
      "1, 't', NULL, 'null-content', 'u', 1, '2021-06-15 12:00+02'",
      "2, 't', 'c', 'null-time', 'u', 1, NULL",
      "3, 't', 'c', 'infinity', 'u', 1, 'infinity'",
      "4, 't', 'c', 'minus-infinity', 'u', 1, '-infinity'",
      "5, NULL, 'c', 'null-title', 'u', 1, '2021-06-15 12:00+02'",
  });
  struct Case {
    std::int64_t id;
    std::string slug, err_prefix;
  };
  const Case cases[] = {
      {1, "null-content",
       "sql: Scan error on column index 2, name \"content\": converting NULL to string is "
       "unsupported"},
      {2, "null-time", "sql: Scan error on column index 6, name \"created_at\": "},
      {3, "infinity", "sql: Scan error on column index 6, name \"created_at\": "},
      {4, "minus-infinity", "sql: Scan error on column index 6, name \"created_at\": "},
      {5, "null-title",
       "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
       "unsupported"},
  };
  for (const Case& c : cases) {
    auto [memory, article, err] = ArticleByID(db(), c.id, c.slug);
    ASSERT_TRUE(err.has_value()) << c.slug;
    EXPECT_TRUE(err->message().starts_with(c.err_prefix)) << err->message();
    EXPECT_EQ(article.ID, 0) << c.slug;
    EXPECT_EQ(article.SourceId, 0) << c.slug;
    EXPECT_TRUE(article.Title.empty() && article.Slug.empty() && article.Content.text.empty() &&
                article.OriginalUrl.empty() && article.FormatedCreatedAt.empty() &&
                article.SourceName.empty())
        << c.slug;
    EXPECT_TRUE(article.CreatedAt.IsZero()) << c.slug;
  }
}

}  // namespace
}  // namespace database
