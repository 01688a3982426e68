#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cmd/tplcheck/check.h"
#include "cmd/tplcheck/demo_articles.h"
#include "cmd/tplcheck/json.h"
#include "cmd/tplcheck/sample_data.h"
#include "cmd/tplcheck/serve_fixture.h"

namespace tplcheck {
namespace {

// Success gives an empty string, so a case that expects an error also fails when the text parses.
std::string JsonError(std::string_view text) {
  auto r = ParseJson("d.json", text);
  return r ? "" : r.error().message();
}

// The input begins with a byte order mark and spans two lines, so it also shows that the mark is
// skipped and that lines are counted.
TEST(Json, ReadsValuesWithTheirPositions) {
  auto r = ParseJson("d.json",
                     "\xEF\xBB\xBF{\"a\": [1, -2.5e3, true, null],\n"
                     " \"š\": \"x\\n\\u00e9\\ud83d\\ude00\\\"\", \"o\": {}}");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->members.size(), 3u);
  const Json& a = r->members[0].second;
  ASSERT_EQ(a.items.size(), 4u);
  // A number keeps its spelling and is not converted; DataFromJson depends on that to tell 1.5
  // from a whole number.
  EXPECT_EQ(a.items[1].text, "-2.5e3");
  EXPECT_TRUE(a.items[2].boolean);
  EXPECT_EQ(a.items[3].kind, Json::Kind::kNull);
  const auto& [key, s] = r->members[1];
  EXPECT_EQ(key, "š");
  EXPECT_EQ(s.text, "x\n\xC3\xA9\xF0\x9F\x98\x80\"");
  EXPECT_EQ(s.line, 2);
  EXPECT_EQ(s.column, 7);  // counted in characters: š is one
  EXPECT_EQ(s.key_column, 2);
}

// Columns count from 1 and mark where reading failed. In the last case the 201st bracket is the
// one refused, so 200 levels are still accepted.
TEST(Json, ErrorsGiveFileLineAndColumn) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "d.json:1:1: expected a value, found end of file"},
      {"{\"a\": 1,}", "d.json:1:9: expected a quoted key in object, found \"}\""},
      {"[1 2]", "d.json:1:4: expected \",\" or \"]\" in array, found \"2\""},
      {"{\"a\" 1}", "d.json:1:6: expected \":\" after key, found \"1\""},
      {"{\"a\": 1, \"a\": 2}", "d.json:1:10: key \"a\" appears twice in this object"},
      {"\n  \"abc", "d.json:2:7: unterminated string"},
      {"\"a\nb\"", "d.json:1:3: unterminated string (a line feed in a string is written \\n)"},
      {"\"\\x\"", "d.json:1:3: unknown escape \\x in string"},
      {"\"\\ud800x\"", "d.json:1:8: unpaired surrogate in \\u escape"},
      {"01", "d.json:1:2: unexpected \"1\" after the end of the data"},
      {"-", "d.json:1:2: expected a digit, found end of file"},
      {"tru", "d.json:1:1: unexpected \"t\""},
      {"{} x", "d.json:1:4: unexpected \"x\" after the end of the data"},
      {std::string(300, '['), "d.json:1:201: arrays and objects nested too deeply"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonError(c.text), c.want) << c.text;
}

TEST(Timestamp, ReadsOffsetsAndRejectsImpossibleDates) {
  auto t = ParseTimestamp("2026-12-21T09:30:00.25+01:00");
  ASSERT_TRUE(t) << t.error().message();
  // A time with a numeric offset carries no zone name, so Format prints the offset in its place.
  EXPECT_EQ(timeutil::Format(*t), "2026-12-21 09:30:00.25 +0100 +0100");
  t = ParseTimestamp("2026-12-21 08:30:00Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(timeutil::Format(*t), "2026-12-21 08:30:00 +0000 UTC");
  // In order: a day the month lacks, hour 24, no zone, no time, a one-digit offset hour, and text
  // after the end.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-21T24:00:00Z", "2026-12-21T09:30:00",
                          "2026-12-21", "2026-12-21T09:30:00+1:00", "2026-12-21T09:30:00Zx"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

TEST(SampleData, JsonFillsWhatThePageWouldHave) {
  auto json = ParseJson("d.json", R"({"article": {"ID": 7, "Title": "T", "SourceId": 2,
                                      "CreatedAt": "2000-01-02T03:04:05Z"}})");
  ASSERT_TRUE(json);
  auto data = DataFromJson(kArticlePage, "d.json", *json);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->title, "T");  // the article page's title is the article's
  ASSERT_EQ(data->articles.size(), 1u);
  EXPECT_EQ(data->articles[0].SourceName, "srpskainfo");
  EXPECT_EQ(data->articles[0].FormatedCreatedAt, "01.02.2000. 03:04:05");

  struct Case {
    std::string_view page, text, want;
  } errors[] = {
      {kHomePage, R"({"article": {}})",
       "d.json:1:2: the data of \"homeHTML\" has no key \"article\"; it has \"title\" and "
       "\"articles\""},
      {kArticlePage, R"({"title": "x"})",
       "d.json:1:1: the data of \"articleHTML\" needs an \"article\""},
      {kHomePage, R"({"articles": {}})",
       "d.json:1:14: \"articles\" must be an array, not an object"},
      {kHomePage, R"({"articles": [{"ID": 1.5}]})",
       "d.json:1:22: \"ID\" must be a whole number that fits 64 bits, not 1.5"},
      {kHomePage, R"({"articles": [{"CreatedAt": "today"}]})",
       "d.json:1:29: \"today\" is not a point in time like \"2026-12-21T09:41:27+01:00\" or "
       "\"...Z\""},
  };
  for (const auto& c : errors) {
    auto j = ParseJson("d.json", c.text);
    ASSERT_TRUE(j) << c.text;
    auto d = DataFromJson(c.page, "d.json", *j);
    EXPECT_EQ(d ? "" : d.error().message(), c.want) << c.text;
  }
}

// The built-in copy of the demo's data must still read as the demo's
// articles, dated by the demo's rule.
TEST(SampleData, DemoArticlesComeFromTheDemoData) {
  // 00:30 local time: most of today's ages reach back past midnight and are
  // moved to just after it, one second apart, keeping their order.
  const timeutil::Time now = timeutil::FromUnix(20000 * 86400 + 1800 - 3600, 0, 3600, "CET");
  heap::Arena memory;
  auto all = DemoArticles(kDemoArticlesFile, kDemoArticles, now, memory);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_GE(all->size(), 2u);
  EXPECT_EQ(all->front().ID, 1014);
  EXPECT_EQ(all->front().SourceId, 1);
  EXPECT_EQ(now.unix_seconds - all->front().CreatedAt.unix_seconds, 3 * 60);
  EXPECT_NE(all->front().Content.text.find("martu.\n\nNova"), std::string::npos);
  const std::int64_t midnight = 20000 * 86400 - 3600;
  for (const auto& a : *all) {
    if (a.ID >= 1000) {
      EXPECT_GE(a.CreatedAt.unix_seconds, midnight) << a.ID;
      EXPECT_LE(a.CreatedAt.unix_seconds, std::max(midnight + (a.ID - 1000), now.unix_seconds))
          << a.ID;
    } else {
      EXPECT_LT(a.CreatedAt.unix_seconds, midnight) << a.ID;
    }
  }

  const struct {
    std::string_view json, want;
  } bad[] = {
      {R"({"articles": [{"ID": 1, "AgeMinutes": "3 weeks"}]})",
       "d.json:1:39: \"AgeMinutes\" must be a number, not a string"},
      {R"({"articles": [{"ID": 1, "Age": 3}]})",
       "d.json:1:25: a demo article has no field \"Age\"; it has ID, AgeMinutes, SourceId, "
       "Title, Slug, OriginalUrl and Content"},
      {R"({"articles": [{"ID": 1}]})", "d.json:1:15: a demo article needs its \"AgeMinutes\""},
      {R"({"article": []})", "d.json:1:1: the demo data has no \"articles\""},
  };
  for (const auto& c : bad) {
    auto r = DemoArticles("d.json", c.json, now, memory);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.json;
  }
}

TEST(SampleData, DemoPagesShowTodaysArticlesNewestFirst) {
  // This uses the real clock. The list is not empty even just after midnight, because articles
  // with IDs from 1000 up are never dated before the day began.
  const timeutil::Time now = timeutil::Now();
  auto home = DemoData(kHomePage, now);
  ASSERT_TRUE(home) << home.error().message();
  EXPECT_EQ(home->title, "Pocetna");
  ASSERT_FALSE(home->articles.empty());
  for (std::size_t i = 1; i < home->articles.size(); ++i)
    EXPECT_GT(home->articles[i - 1].ID, home->articles[i].ID);
  // The older articles of the script must have been dropped by the day filter in DemoData.
  for (const auto& a : home->articles) EXPECT_GE(a.ID, 1000);

  auto article = DemoData(kArticlePage, now);
  ASSERT_TRUE(article);
  ASSERT_EQ(article->articles.size(), 1u);
  EXPECT_EQ(article->title, article->articles[0].Title);
  // The line breaks in the article's text must arrive as HTML, which DemoData does for this page
  // only.
  EXPECT_NE(article->articles[0].Content.text.find("<br>\n"), std::string::npos);
}

// `text` with the site's folder written "SITE".
std::string InSite(const testing::SiteDir& site, std::string_view text) {
  std::string s(text);
  if (const std::size_t at = s.find(site.path()); at != std::string::npos)
    s.replace(at, site.path().size(), "SITE");
  return s;
}

// The check's problems keep their places as fields, and what tplcheck
// prints is made from them, one line each.
TEST(CheckTemplateFiles, ProblemsKeepTheirPlaces) {
  struct Want {
    std::string label;
    std::optional<base::Place> place;  // relative to the site; none: at the folders
    std::string text;                  // the reason, or the whole text without a place
  };
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // saved into the site
    std::vector<Want> want;
  } cases[] = {
      {"shipped", {}, {}},
      // A later definition drops the shipped one (a note) and fails only on
      // a day without articles.
      {"override",
       {{"web/data/site.html",
         "{{define \"homeHTML\"}}\n<p>{{(index .articles 0).Title}}</p>{{end}}"}},
       {{"note", base::Place{"web/tpl/home.html", 6, 0},
         "this definition of \"homeHTML\" is dropped: SITE/web/data/site.html:1 defines it "
         "again and replaces it"},
        {"error", base::Place{"web/data/site.html", 2, 0},
         "executing \"homeHTML\": error calling index: index out of range: 0 (on a day without "
         "articles)"}}},
      {"no article page",
       {{"web/tpl/article.html", ""}},
       {{"error", std::nullopt,
         "no template file defines \"articleHTML\"; its page would answer 500 with "
         "\"template: \\\"articleHTML\\\" is undefined\""}}},
      {"parse error",
       {{"web/data/x.html", "{{if}}"}},
       {{"error", base::Place{"web/data/x.html", 1, 3}, "missing value for {{if}}"},
        {"note", std::nullopt,
         "with a file that fails, no template is loaded at all: every page would answer 500"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SiteDir site;
    for (const auto& [file, text] : c.files) site.Save(file, text);
    const std::string where = Where(site.dirs());
    const TemplateCheck check = CheckTemplateFiles(site.dirs());
    std::string lines;
    ASSERT_EQ(check.problems.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Problem& p = check.problems[i];
      const Want& w = c.want[i];
      lines += ProblemLine(p);
      EXPECT_EQ(p.label, w.label);
      EXPECT_EQ(p.where, where);
      EXPECT_EQ(InSite(site, p.error.place() ? p.error.reason() : p.error.message()), w.text);
      if (w.place) {
        ASSERT_TRUE(p.error.place()) << p.error.message();
        EXPECT_EQ(p.error.place()->file, site.path() + "/" + w.place->file);
        EXPECT_EQ(p.error.place()->line, w.place->line);
        EXPECT_EQ(p.error.place()->column, w.place->column);
      } else {
        EXPECT_FALSE(p.error.place()) << p.error.message();
      }
    }
    // The summary only when all is well.
    EXPECT_EQ(check.summary.has_value(), c.want.empty());
    base::StringWriter out, summary;
    EXPECT_EQ(CheckTemplates(site.dirs(), out, summary), c.want.empty());
    EXPECT_EQ(out.str(), lines);
    EXPECT_EQ(summary.str(), check.summary ? *check.summary + "\n" : "");
  }
}

}  // namespace
}  // namespace tplcheck
