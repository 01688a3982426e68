// The article store as a page request uses it, without the HTTP layer: open a
// handle, run one page's query on a new connection, close the handle.
//
// It needs the database the program reads (localhost:5432, the password in
// QUELLBROOK_DB_PASSWORD) holding today's articles and the article below;
// scripts/bench sets one up. Without it every benchmark stops with the
// connection's failure text. Each thread is one concurrent request, so
// `threads:8` is eight requests in flight at once, as eight page loads would
// be; items/s is connections (and queries) per second over all threads.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "internal/database/articles.h"
#include "internal/database/connect.h"
#include "lib/time/time.h"

namespace {

// The article that scripts/bench's data holds under this id and slug.
constexpr std::int64_t kArticleID = 20030;
constexpr char kArticleSlug[] = "vijest-broj-20030";

// `query(store, rows)` runs one page's query on `store`, sets `rows` to the
// records it read and returns its failure, if any.
template <class Query>
void RunRequests(benchmark::State& state, Query query) {
  std::size_t total_rows = 0;
  for (auto _ : state) {
    auto store = database::Connect();
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    std::size_t rows = 0;
    const std::optional<base::Error> err = query(*store, rows);
    store->Close();
    if (err) {
      state.SkipWithError(err->message().c_str());
      break;
    }
    total_rows += rows;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows_per_query"] =
      benchmark::Counter(static_cast<double>(total_rows), benchmark::Counter::kAvgIterations);
}

void BM_HomeQuery(benchmark::State& state) {
  RunRequests(state, [](sql::DB& store, std::size_t& rows) {
    auto day = database::ArticlesForDay(store, timeutil::Now());
    rows = day.articles.size();
    return day.err;
  });
}

void BM_ArticleQuery(benchmark::State& state) {
  RunRequests(state, [](sql::DB& store, std::size_t& rows) {
    auto found = database::ArticleByID(store, kArticleID, kArticleSlug);
    rows = found.err ? 0 : 1;
    return found.err;
  });
}

}  // namespace

BENCHMARK(BM_HomeQuery)->UseRealTime()->Threads(1)->Threads(8)->Threads(32);
BENCHMARK(BM_ArticleQuery)->UseRealTime()->Threads(1)->Threads(8)->Threads(32);

BENCHMARK_MAIN();
