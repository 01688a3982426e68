// Rendering a home page: a layout around a list of records, each with a
// title link, a time label and a source label, all escaped. Reports bytes
// per second of output and heap allocations per record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "lib/template/template.h"

namespace {

// Counts for the whole process and never goes back, so a reader takes the difference between two
// loads.
std::atomic<long> g_allocations{0};

}  // namespace

// Counts every heap allocation, to show that rendering makes none per value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failure, so at least one byte is asked
  // for. The memory comes from malloc, which is why both forms of delete below must hand it to
  // free.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

struct Story {
  std::int64_t ID = 0;
  std::string Title;
  std::string Slug;
  std::string FormatedCreatedAt;
  std::string SourceName;
};

}  // namespace

// The strings are the names that the templates use, as in {{.Slug}}, so a change here needs the
// same change in kHome. The specialization has to stand before the first use of Story as a record.
template <>
struct tmpl::RecordTraits<Story> {
  static constexpr std::string_view name = "Story";
  static constexpr tmpl::Field fields[] = {
      tmpl::FieldOf<&Story::ID>("ID"),
      tmpl::FieldOf<&Story::Title>("Title"),
      tmpl::FieldOf<&Story::Slug>("Slug"),
      tmpl::FieldOf<&Story::FormatedCreatedAt>("FormatedCreatedAt"),
      tmpl::FieldOf<&Story::SourceName>("SourceName"),
  };
};

namespace {

constexpr std::string_view kLayout = R"({{define "layout"}}<!DOCTYPE html>
<html lang="bs">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{.title}}</title>
<style>body { font-family: system-ui, sans-serif; margin: 0 auto; max-width: 48rem; }</style>
</head>
<body>
<header><h1>{{.title}}</h1></header>
<main>{{template "content" .}}</main>
</body>
</html>
{{end}})";

// Rendering goes from "homeHTML" to "layout" in the other file and back to "content" here, so both
// files must be in the set before Execute runs.
constexpr std::string_view kHome = R"({{define "content"}}
<ul class="articles">
{{- range .articles}}
  <li class="article">
    <a href="/{{.ID}}/{{.Slug}}" title="{{.Title}}">{{.Title}}</a>
    <span class="time">{{.FormatedCreatedAt}}</span>
    <span class="source source-{{.SourceName}}">{{.SourceName}}</span>
  </li>
{{- end}}
</ul>
{{end}}
{{define "homeHTML"}}{{template "layout" .}}{{end}})";

using base::CountingWriter;

void BM_RenderHome(benchmark::State& state) {
  tmpl::Set set;
  if (!set.AddFile("layout.html", "layout.html", kLayout) ||
      !set.AddFile("home.html", "home.html", kHome)) {
    state.SkipWithError("parse failed");
    return;
  }
  std::vector<Story> stories;
  for (int i = 0; i < state.range(0); ++i) {
    // The quotes and the "&" in the title give escaping real work in both the attribute and the
    // text.
    stories.push_back({1000 + i, "Vijesti dana: \"Sarajevo\" & okolina, broj " + std::to_string(i),
                       "vijesti-dana-sarajevo-okolina-" + std::to_string(i), "Prije 12 minuta.",
                       i % 2 ? "klix" : "bljesak"});
  }
  const tmpl::Value data = tmpl::Value::Map({
      {"title", "Pocetna"},
      {"articles", tmpl::Value::ListOf(stories)},
  });
  // The first render works out the escaped form and stores it in the set. Doing that here keeps
  // its time and allocations out of the loop.
  CountingWriter warm;
  if (!set.Execute(warm, "homeHTML", data)) {
    state.SkipWithError("render failed");
    return;
  }
  std::size_t bytes = 0;
  long allocations = 0;
  for (auto _ : state) {
    CountingWriter w;
    // Read after the writer is made, so that the difference covers the call to Execute alone.
    const long before = g_allocations.load(std::memory_order_relaxed);
    auto r = set.Execute(w, "homeHTML", data);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(r);
    bytes += w.bytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The rate is records per second, and inverting it gives time per record: 5,000,000 a second
  // becomes 200 ns.
  state.counters["ns/record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // This is per render, not per record. A figure that stays level from 10 to 1000 records shows
  // that records add no allocations.
  state.counters["allocs/render"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderHome)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
