// web: the site's front end. Started from the folder that holds web/tpl and
// web/data; serves plain HTTP on 127.0.0.1:8080 until its listener fails.
#include <malloc.h>

#include <chrono>
#include <csignal>

#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/heap/release.h"
#include "lib/http/server.h"
#include "lib/log/log.h"

namespace {

// Passes everything through to the connection's writer, counting the body.
class CountingWriter final : public http::Answer {
 public:
  explicit CountingWriter(http::Answer& to) : to_(to) {}
  http::Headers& Header() override { return to_.Header(); }
  void SetStatus(int status) override { to_.SetStatus(status); }
  bool StatusFixed() const override { return to_.StatusFixed(); }
  base::Result<> Write(std::string_view data) override {
    bytes += data.size();
    return to_.Write(data);
  }
  base::Result<> End() override { return to_.End(); }
  std::size_t bytes = 0;

 private:
  http::Answer& to_;
};

}  // namespace

int main() {
  using namespace std::chrono_literals;
  // A client or database connection that goes away must fail a write, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);

  // A thread's heap keeps the free memory at its top unless it passes the
  // trim threshold, which otherwise grows with the largest block freed (up
  // to 64 MiB): every thread that served a large page kept most of it, and
  // the release after a burst does not reach a heap's top. Fixed, the
  // heaps shrink as their pages end, and the memory of the answers held for
  // slow readers is what stays.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);

  const server::Site site{.templates = server::getTemplates()};
  // A home page of a busy day holds its records on the thread that serves
  // it; after a burst of them, the memory goes back to the system.
  heap::Releaser releaser;
  router::Router page_routes = server::CreateRoutes(site);
  page_routes.Wrap([&releaser](http::Handler page) -> http::Handler {
    return [&releaser, page = std::move(page)](http::Answer& w, http::Request& req) {
      CountingWriter counted(w);
      const heap::Releaser::Request request(releaser, counted.bytes);
      page(counted, req);
    };
  });
  const router::Router routes = std::move(page_routes);

  http::Server srv({
      .address = "127.0.0.1:8080",
      .handler = {},
      // Routing runs on the event loop; only the page handlers get a thread.
      .dispatch = [&routes](http::Answer& w, http::Request& req) { return routes.Match(w, req); },
      .read_timeout = 15s,
      .write_timeout = 15s,
      .idle_timeout = 15s,
  });
  const base::Result<> served = srv.Run();
  logging::Fatal(served ? "http: server stopped" : served.error().message());
}
