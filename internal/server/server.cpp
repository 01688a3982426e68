#include "internal/server/server.h"

#include <charconv>
#include <deque>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/database/articles.h"
#include "internal/database/connect.h"
#include "internal/server/page_data.h"
#include "internal/server/templates.h"
#include "lib/base/error.h"
#include "lib/heap/arena.h"
#include "lib/heap/held_writer.h"
#include "lib/http/answers.h"
#include "lib/time/time.h"

namespace server {

namespace {

void addRoute(router::Router& r, std::string_view path_template, http::Handler handler) {
  if (auto added = r.Handle(path_template, std::move(handler)); !added)
    throw std::logic_error(added.error().message());
}

// What follows a page's render: a failure gets the error answer, which
// after the first byte of the page can only append its text. The answer
// then ends, so that the reader has the whole page before the handler
// closes its database session: the server's end of the session then runs
// while the handler's thread has nothing left to do for the reader.
void endPage(http::Answer& wr, const base::Result<>& rendered) {
  if (!rendered) http::WriteError(wr, 500, rendered.error().message());
  (void)wr.End();
}

// Renders the page `name` into `wr`, then ends the answer.
void renderPage(const Site& site, http::Answer& wr, std::string_view name,
                const tmpl::Value& data) {
  endPage(wr, render(site.templates.get(), wr, name, data));
}

// The home page's "articles": the day's records, each read from its row
// when the render reaches it, and kept for the rest of the render.
class ArticlesAsTheyArrive final : public tmpl::ListSource {
 public:
  ArticlesAsTheyArrive(database::DayArticles& day, heap::Arena& memory)
      : day_(day), read_(&memory) {}

  bool Reach(std::size_t i) override {
    while (read_.size() <= i) {
      const model::DisplayArticle* next = day_.Next();
      if (next == nullptr) return false;
      read_.push_back(*next);
    }
    return true;
  }
  std::size_t Whole() override {
    while (Reach(read_.size())) {
    }
    return read_.size();
  }
  tmpl::Value Element(std::size_t i) const override { return tmpl::Value::Record(read_[i]); }

 private:
  database::DayArticles& day_;
  std::pmr::deque<model::DisplayArticle> read_;  // records keep their place as more arrive
};

}  // namespace

router::Router CreateRoutes(const Site& site) {
  router::Router r;
  addRoute(r, "/", [&site](http::Answer& wr, http::Request& req) { rootHandler(site, wr, req); });
  addRoute(r, "/{id:[0-9]+}/{slug}",
           [&site](http::Answer& wr, http::Request& req) { articleHandler(site, wr, req); });
  return r;
}

namespace {

// The home page from `store`.
void serveHome(const Site& site, http::Answer& wr, sql::DB& store) {
  heap::Arena memory;
  database::DayArticles day(store, timeutil::Now(), memory);
  if (day.Failure()) return http::WriteError(wr, 500, day.Failure()->message());

  // The page is made while its rows still arrive, and held: none of it goes
  // out before the last row is in, since no record of a failed query is
  // shown, even those read before the failure. Once the day is whole, the
  // page goes out as if it were rendered then, piece for piece.
  heap::HeldWriter page(memory);
  ArticlesAsTheyArrive articles(day, memory);
  const auto rendered = render(site.templates.get(), page, kHomePage,
                               homePageData(kHomeTitle, tmpl::Value::ListFrom(articles)));
  if (const auto& failed = day.Finish()) return http::WriteError(wr, 500, failed->message());
  // A write that fails ends the page as it would have ended the render.
  auto written = page.WriteTo(wr);
  endPage(wr, written ? rendered : written);
}

// The article page from `store`.
void serveArticle(const Site& site, http::Answer& wr, http::Request& req, sql::DB& store) {
  const auto& vars = req.route_vars;
  auto id = vars.find("id");
  auto slug = vars.find("slug");
  const std::int64_t articleID = parseArticleID(id == vars.end() ? "" : id->second);
  const std::string articleSlug = slug == vars.end() ? "" : slug->second;

  const auto found = database::ArticleByID(store, articleID, articleSlug);
  if (found.err) {
    // Only an article that is not there is a 404: an outage or a broken row
    // must not tell readers and caches that the page is gone.
    const bool missing = found.err->code() == base::ErrorCode::kNotFound;
    return http::WriteError(wr, missing ? 404 : 500, found.err->message());
  }
  const model::DisplayArticle& article = found.article;

  renderPage(site, wr, kArticlePage, articlePageData(article.Title, article));
}

}  // namespace

// Each page handler owns its database handle. Once the page is served, the
// handle is closed later (database::CloseLater): by then the answer has
// ended, and the session ends just before this thread's next page connects,
// or before the thread waits. A way out by an exception closes it at once.
void rootHandler(const Site& site, http::Answer& wr, http::Request&) {
  auto store = database::Connect();
  if (!store) return http::WriteError(wr, 500, store.error().message());
  serveHome(site, wr, *store);
  database::CloseLater(std::move(*store));
}

void articleHandler(const Site& site, http::Answer& wr, http::Request& req) {
  auto store = database::Connect();
  if (!store) return http::WriteError(wr, 500, store.error().message());
  serveArticle(site, wr, req, *store);
  database::CloseLater(std::move(*store));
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
