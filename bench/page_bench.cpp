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
// that need escaping in the title and the address.
model::DisplayArticle Article(std::int64_t id) {
  model::DisplayArticle a;
  a.ID = id;
  a.Title = "Vijest " + std::to_string(id) + ": \"Grad\" & okolica <danas> - događaji u regiji";
  std::string content;
  for (int i = 0; i < 14; ++i) {
    content +=
        "Ovo je rečenica sadržaja članka s <b>oznakama</b>, navodnicima \"i\" znakom &amp;. ";
  }
  a.Content = tmpl::HTML{content + "<br>\n<br>\nDrugi odlomak teksta, kraći od prvog.<br>\nKraj."};
  a.Slug = "vijest-broj-" + std::to_string(id);
  a.OriginalUrl = "https://portal.example/vijesti/" + std::to_string(id) + "?izvor=rss&v=2";
  a.SourceId = 1 + id % 3;
  a.CreatedAt = timeutil::FromUnix(1'766'300'000 + id, 0);
  a.FormatedCreatedAt = "Prije " + std::to_string(id % 60) + " minuta.";
  a.SourceName = std::string(model::SourceName(a.SourceId));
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
  std::vector<model::DisplayArticle> articles;
  for (std::int64_t i = state.range(0); i > 0; --i) articles.push_back(Article(20000 + i));
  const tmpl::Value data = tmpl::Value::Map({
      {"title", "Pocetna"},
      {"articles", tmpl::Value::ListOf(articles)},
  });
  Render(state, server::kHomePage, data, state.range(0));
}

void BM_ArticlePage(benchmark::State& state) {
  const model::DisplayArticle article = Article(20030);
  const tmpl::Value data = tmpl::Value::Map({
      {"title", tmpl::Value::View(article.Title)},
      {"article", tmpl::Value::Record(article)},
  });
  Render(state, server::kArticlePage, data, 1);
}

}  // namespace

BENCHMARK(BM_HomePage)->Arg(10)->Arg(30)->Arg(100)->Arg(1000);
BENCHMARK(BM_ArticlePage);

BENCHMARK_MAIN();
