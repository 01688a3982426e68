#include "internal/server/server.h"

#include <charconv>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/database/articles.h"
#include "internal/database/connect.h"
#include "internal/server/page_data.h"
#include "internal/server/templates.h"
#include "lib/base/error.h"
#include "lib/http/answers.h"
#include "lib/time/time.h"

namespace server {

namespace {

void addRoute(router::Router& r, std::string_view path_template, http::Handler handler) {
  if (auto added = r.Handle(path_template, std::move(handler)); !added)
    throw std::logic_error(added.error().message());
}

// Renders the page `name`; a failure gets the error answer, which after the
// first byte of the page can only append its text. The answer then ends, so
// that the reader has the whole page before the handler closes its
// database session: the server's end of the session then runs while the
// handler's thread has nothing left to do for the reader.
void renderPage(const Site& site, http::Answer& wr, std::string_view name,
                const tmpl::Value& data) {
  if (auto rendered = render(site.templates.get(), wr, name, data); !rendered)
    http::WriteError(wr, 500, rendered.error().message());
  (void)wr.End();
}

}  // namespace

router::Router CreateRoutes(const Site& site) {
  router::Router r;
  addRoute(r, "/", [&site](http::Answer& wr, http::Request& req) { rootHandler(site, wr, req); });
  addRoute(r, "/{id:[0-9]+}/{slug}",
           [&site](http::Answer& wr, http::Request& req) { articleHandler(site, wr, req); });
  return r;
}

void rootHandler(const Site& site, http::Answer& wr, http::Request&) {
  // The handle closes when it goes out of scope: after the answer, on every
  // way out, an exception during the render included.
  auto store = database::Connect();
  if (!store) return http::WriteError(wr, 500, store.error().message());

  // No record of a failed query is shown, even those read before the failure.
  const auto day = database::ArticlesForDay(*store, timeutil::Now());
  if (day.err) return http::WriteError(wr, 500, day.err->message());

  // The page data holds views of the records, which outlive the render.
  renderPage(site, wr, kHomePage, homePageData(kHomeTitle, day.articles));
}

void articleHandler(const Site& site, http::Answer& wr, http::Request& req) {
  auto store = database::Connect();
  if (!store) return http::WriteError(wr, 500, store.error().message());

  const auto& vars = req.route_vars;
  auto id = vars.find("id");
  auto slug = vars.find("slug");
  const std::int64_t articleID = parseArticleID(id == vars.end() ? "" : id->second);
  const std::string articleSlug = slug == vars.end() ? "" : slug->second;

  const auto found = database::ArticleByID(*store, articleID, articleSlug);
  if (found.err) {
    // Only an article that is not there is a 404: an outage or a broken row
    // must not tell readers and caches that the page is gone.
    const bool missing = found.err->code() == base::ErrorCode::kNotFound;
    return http::WriteError(wr, missing ? 404 : 500, found.err->message());
  }
  const model::DisplayArticle& article = found.article;

  renderPage(site, wr, kArticlePage, articlePageData(article.Title, article));
}

std::int64_t parseArticleID(std::string_view id) {
  std::int64_t value = 0;
  const char* end = id.data() + id.size();
  if (id.empty() || id.front() < '0' || id.front() > '9') return -1;
  auto [ptr, ec] = std::from_chars(id.data(), end, value);
  if (ec != std::errc() || ptr != end) return -1;
  return value;
}

}  // namespace server
