// The site's own pages rendered from its template files, as the handlers
// render them: "homeHTML" with 10, 100 and 1,000 records, and "articleHTML"
// with one article of a few kilobytes. One core; MB/s of output and ns per
// record. The templates are read from web/tpl and web/data under the source
// folder, so the figures follow whatever markup the site ships.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/page_data.h"
#include "internal/server/templates.h"
#include "lib/heap/arena.h"
#include "lib/time/time.h"

namespace {

// Counts the bytes of a page and drops them.
using base::CountingWriter;

const tmpl::Set* SiteTemplates() {
  static const std::unique_ptr<const tmpl::Set> set = [] {
    const std::vector<std::string> dirs = {QB_SOURCE_DIR "/web/tpl", QB_SOURCE_DIR "/web/data"};
    CountingWriter listing;  // the "Template found:" lines
    return server::loadTemplates(dirs, listing);
  }();
  return set.get();
}

// A record as a day's query fills it: markup in the content, characters
// that need escaping in the title and the address; its texts in `memory`.
model::DisplayArticle Article(std::int64_t id, heap::Arena& memory) {
  model::DisplayArticle a;
  const std::string n = std::to_string(id);
  a.ID = id;
  a.Title = memory.Copy("Vijest " + n + ": \"Grad\" & okolica <danas> - događaji u regiji");
  std::string content;
  for (int i = 0; i < 14; ++i) {
    content +=
        "Ovo je rečenica sadržaja članka s <b>oznakama</b>, navodnicima \"i\" znakom &amp;. ";
  }
  a.Content.text =
      memory.Copy(content + "<br>\n<br>\nDrugi odlomak teksta, kraći od prvog.<br>\nKraj.");
  a.Slug = memory.Copy("vijest-broj-" + n);
  a.OriginalUrl = memory.Copy("https://portal.example/vijesti/" + n + "?izvor=rss&v=2");
  a.SourceId = 1 + id % 3;
  a.CreatedAt = timeutil::FromUnix(1'766'300'000 + id, 0);
  a.FormatedCreatedAt = memory.Copy("Prije " + std::to_string(id % 60) + " minuta.");
  a.SourceName = model::SourceName(a.SourceId);
  return a;
}

void Render(benchmark::State& state, std::string_view name, const tmpl::Value& data,
            std::int64_t records) {
  const tmpl::Set* set = SiteTemplates();
  if (set == nullptr) {
    state.SkipWithError("the site's templates did not load");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    CountingWriter w;
    if (auto r = set->Execute(w, name, data); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    bytes += w.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["ns/record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * records),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HomePage(benchmark::State& state) {
  heap::Arena memory;
  std::vector<model::DisplayArticle> articles;
  for (std::int64_t i = state.range(0); i > 0; --i) articles.push_back(Article(20000 + i, memory));
  const tmpl::Value data = tmpl::Value::Map({
      {"title", "Pocetna"},
      {"articles", tmpl::Value::ListOf(articles)},
  });
  Render(state, server::kHomePage, data, state.range(0));
}

void BM_ArticlePage(benchmark::State& state) {
  heap::Arena memory;
  const model::DisplayArticle article = Article(20030, memory);
  const tmpl::Value data = tmpl::Value::Map({
      {"title", tmpl::Value::View(article.Title)},
      {"article", tmpl::Value::Record(article)},
  });
  Render(state, server::kArticlePage, data, 1);
}

}  // namespace

BENCHMARK(BM_HomePage)->Arg(10)->Arg(30)->Arg(100)->Arg(1000);
BENCHMARK(BM_ArticlePage);

#ifdef QB_HAVE_CTEMPLATE
// The same home page through ctemplate (auto-escaping for HTML), for a
// side-by-side: run with --benchmark_enable_random_interleaving=true and
// repetitions, so that both share the machine's drifts alike.
//
// Its template is made from ours: the page rendered with one record whose
// texts are markers, each marker then turned into a variable and the record
// into a repeated section, so that both emit the same markup around the
// values (ctemplate writes some escapes differently: &quot; for &#34;).
//
// Fairness: a ctemplate dictionary holds texts, so its records come with the
// id already formatted, while ours formats the id during the render; the
// figures give ctemplate that head start. "Render alone" builds the
// dictionary once, outside the timed loop; "per request" fills it in the
// loop, as a handler would from its records, while ours renders from the
// records as they are.
#include <ctemplate/template.h>

namespace {

constexpr std::string_view kMarkers[][2] = {{"987654321", "{{ID}}"},
                                            {"@@TITLE@@", "{{TITLE}}"},
                                            {"@@SLUG@@", "{{SLUG}}"},
                                            {"@@SOURCE@@", "{{SOURCE_NAME}}"},
                                            {"@@AGE@@", "{{FORMATED_CREATED_AT}}"},
                                            {"@@PAGE@@", "{{PAGE_TITLE}}"}};

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Registers "home" with ctemplate; false when our page did not render.
bool CtemplateHome() {
  static const bool made = [] {
    const tmpl::Set* set = SiteTemplates();
    if (set == nullptr) return false;
    model::DisplayArticle marker;
    marker.ID = 987654321;
    marker.Title = "@@TITLE@@";
    marker.Slug = "@@SLUG@@";
    marker.SourceName = "@@SOURCE@@";
    marker.FormatedCreatedAt = "@@AGE@@";
    const std::vector<model::DisplayArticle> one = {marker};
    base::StringWriter page;
    if (!set->Execute(
            page, "homeHTML",
            tmpl::Value::Map({{"title", "@@PAGE@@"}, {"articles", tmpl::Value::ListOf(one)}})))
      return false;
    std::string text = page.str();
    const std::size_t begin = text.find("\n  <li class=\"card\">");
    const std::size_t end = text.find("</li>", begin);
    if (begin == std::string::npos || end == std::string::npos) return false;
    text.insert(end + 5, "{{/ARTICLES}}");
    text.insert(begin, "{{#ARTICLES}}");
    for (const auto& [from, to] : kMarkers) ReplaceAll(text, from, to);
    text.insert(0, "{{%AUTOESCAPE context=\"HTML\"}}");
    return ctemplate::StringToTemplateCache("home", text, ctemplate::DO_NOT_STRIP);
  }();
  return made;
}

void FillDictionary(ctemplate::TemplateDictionary& dict,
                    const std::vector<model::DisplayArticle>& articles,
                    const std::vector<std::string>& ids) {
  dict.SetValue("PAGE_TITLE", "Pocetna");
  for (std::size_t i = 0; i < articles.size(); ++i) {
    const model::DisplayArticle& a = articles[i];
    ctemplate::TemplateDictionary* d = dict.AddSectionDictionary("ARTICLES");
    d->SetValue("ID", ids[i]);
    d->SetValue("TITLE", ctemplate::TemplateString(a.Title.data(), a.Title.size()));
    d->SetValue("SLUG", ctemplate::TemplateString(a.Slug.data(), a.Slug.size()));
    d->SetValue("SOURCE_NAME", ctemplate::TemplateString(a.SourceName.data(), a.SourceName.size()));
    d->SetValue("FORMATED_CREATED_AT",
                ctemplate::TemplateString(a.FormatedCreatedAt.data(), a.FormatedCreatedAt.size()));
  }
}

void CtemplateHomePage(benchmark::State& state, bool fill_each_time) {
  if (!CtemplateHome()) {
    state.SkipWithError("the ctemplate page could not be made");
    return;
  }
  heap::Arena memory;
  std::vector<model::DisplayArticle> articles;
  std::vector<std::string> ids;
  for (std::int64_t i = state.range(0); i > 0; --i) {
    articles.push_back(Article(20000 + i, memory));
    ids.push_back(std::to_string(20000 + i));
  }
  ctemplate::TemplateDictionary kept("home");
  FillDictionary(kept, articles, ids);
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    out.clear();
    bool ok = false;
    if (fill_each_time) {
      ctemplate::TemplateDictionary dict("home");
      FillDictionary(dict, articles, ids);
      ok = ctemplate::ExpandTemplate("home", ctemplate::DO_NOT_STRIP, &dict, &out);
    } else {
      ok = ctemplate::ExpandTemplate("home", ctemplate::DO_NOT_STRIP, &kept, &out);
    }
    if (!ok) {
      state.SkipWithError("ctemplate did not expand the page");
      return;
    }
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["page_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["ns/record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CtemplateHomePage(benchmark::State& state) { CtemplateHomePage(state, false); }
void BM_CtemplateHomeRequest(benchmark::State& state) { CtemplateHomePage(state, true); }

}  // namespace

BENCHMARK(BM_CtemplateHomePage)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_CtemplateHomeRequest)->Arg(10)->Arg(100)->Arg(1000);
#endif

BENCHMARK_MAIN();
