// Decoded request paths through a router holding the site's two routes.
//
// The input is the decoded path, any bytes at all (the HTTP layer hands the
// router NUL, control bytes and invalid UTF-8 once they were percent-escaped).
// For every path the answer must be one of three, each consistent with the
// path:
//   - 301 to a clean path that is itself clean (no redirect loop), with a
//     Location made only of visible ASCII;
//   - a route's handler, called only for a clean path, whose variables put
//     back together give the path exactly;
//   - the plain-text 404.
#include "lib/router/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/recorded_answer.h"
#include "lib/http/request.h"
#include "lib/router/path.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view path) {
  std::fprintf(stderr, "router fuzz: %s (path of %zu bytes)\n", what, path.size());
  std::abort();
}

const router::Router& SiteRouter() {
  static const router::Router r = [] {
    router::Router r;
    auto home = [](http::Answer& w, http::Request& req) {
      if (!req.route_vars.empty()) Fail("home route got variables", req.path);
      (void)w.Write("home");
    };
    auto article = [](http::Answer& w, http::Request& req) {
      auto id = req.route_vars.find("id");
      auto slug = req.route_vars.find("slug");
      if (id == req.route_vars.end() || slug == req.route_vars.end() || req.route_vars.size() != 2)
        Fail("article route without exactly id and slug", req.path);
      if (id->second.empty() || id->second.find_first_not_of("0123456789") != std::string::npos)
        Fail("id is not a run of digits", req.path);
      if (slug->second.empty() || slug->second.find('/') != std::string::npos)
        Fail("slug is not one path segment", req.path);
      if ("/" + id->second + "/" + slug->second != req.path)
        Fail("route variables do not put the path back together", req.path);
      (void)w.Write("article");
    };
    if (!r.Handle("/", home) || !r.Handle("/{id:[0-9]+}/{slug}", article)) std::abort();
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Request req;
  req.path.assign(reinterpret_cast<const char*>(data), size);
  req.raw_path = router::EscapePath(req.path);
  req.target = req.raw_path;
  http::RecordedAnswer w;
  SiteRouter().Dispatch(w, req);

  const std::string clean = router::CleanPath(req.path);
  switch (w.status()) {
    case 301: {
      if (clean == req.path) Fail("a clean path was redirected", req.path);
      if (router::CleanPath(clean) != clean) Fail("the cleaned path is not clean", req.path);
      auto location = w.sent_header().Get("Location");
      if (!location || location->empty() || location->front() != '/')
        Fail("bad Location", req.path);
      for (unsigned char c : *location)
        if (c <= 0x20 || c >= 0x7F)
          Fail("Location holds a byte that is not visible ASCII", req.path);
      if (!w.body().empty()) Fail("301 with a body", req.path);
      break;
    }
    case 200:
      if (clean != req.path) Fail("a handler ran for a path that is not clean", req.path);
      if (w.body() == "home" && req.path != "/") Fail("home route for another path", req.path);
      if (w.body() != "home" && w.body() != "article") Fail("unexpected 200 body", req.path);
      break;
    case 404:
      if (clean != req.path) Fail("404 for a path that is not clean", req.path);
      if (w.body() != "404 page not found\n") Fail("wrong 404 body", req.path);
      if (w.sent_header().Get("Content-Type") != "text/plain; charset=utf-8")
        Fail("wrong 404 Content-Type", req.path);
      break;
    default:
      Fail("unexpected status", req.path);
  }
  return 0;
}
