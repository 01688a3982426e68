// web: the site's front end. Started from the folder that holds web/tpl and
// web/data; serves plain HTTP on 127.0.0.1:8080 until its listener fails.
#include <chrono>
#include <csignal>

#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/http/server.h"
#include "lib/log/log.h"

int main() {
  using namespace std::chrono_literals;
  // A client or database connection that goes away must fail a write, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);

  server::templates = server::getTemplates();
  const router::Router routes = server::CreateRoutes();

  http::Server srv({
      .address = "127.0.0.1:8080",
      .handler = [&routes](http::ResponseWriter& w,
                           http::Request& req) { routes.ServeHTTP(w, req); },
      .read_timeout = 15s,
      .write_timeout = 15s,
      .idle_timeout = 15s,
  });
  const base::Result<> served = srv.ListenAndServe();
  logging::Fatal(served ? "http: server stopped" : served.error().message());
}
