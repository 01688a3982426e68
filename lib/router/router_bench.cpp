// Dispatch cost of the site's two routes, for clean paths and for paths
// that take the redirect.
#include <benchmark/benchmark.h>

#include "lib/http/recorded_answer.h"
#include "lib/router/router.h"

namespace {

router::Router SiteRouter() {
  router::Router r;
  auto ok = [](http::Answer&, http::Request&) {};
  (void)r.Handle("/", ok);
  (void)r.Handle("/{id:[0-9]+}/{slug}", ok);
  return r;
}

void Dispatch(benchmark::State& state, const char* path) {
  const router::Router r = SiteRouter();
  http::Request req;
  req.path = path;
  for (auto _ : state) {
    http::RecordedAnswer rec;
    r.Dispatch(rec, req);
    benchmark::DoNotOptimize(rec.status());
  }
}

BENCHMARK_CAPTURE(Dispatch, root, "/");
BENCHMARK_CAPTURE(Dispatch, article, "/1234567/danas-u-sarajevu-pada-snijeg");
BENCHMARK_CAPTURE(Dispatch, not_found, "/abc/def/ghi");
BENCHMARK_CAPTURE(Dispatch, redirect, "/a/../1234567/./danas-u-sarajevu-pada-snijeg");

}  // namespace
