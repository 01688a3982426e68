// The site's HTTP surface: the route table and the two page handlers.
//
// The handlers read the site's template set (`Site::templates`) and open
// one database handle per request, closed when the handler returns. They
// run on many request threads at once and share nothing else.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/http/answer.h"
#include "lib/http/request.h"
#include "lib/router/router.h"
#include "lib/template/template.h"

namespace server {

// What the pages share: built once at start-up, before the router, and only
// read afterwards, by all request threads at once.
//
//   const server::Site site{.templates = server::getTemplates()};
//   const router::Router routes = server::CreateRoutes(site);
struct Site {
  // The template set of the process (templates.h); null when loading
  // failed, and then every render fails as for an undefined template.
  std::unique_ptr<const tmpl::Set> templates;
};

// The router of the site: "/" to rootHandler, then "/{id:[0-9]+}/{slug}"
// to articleHandler. `site` must outlive the router.
router::Router CreateRoutes(const Site& site);

// The home page: today's articles through "homeHTML". Database and render
// failures get the plain-text error answer with 500.
void rootHandler(const Site& site, http::Answer& wr, http::Request& req);

// The article page: the article with the route's id and slug through
// "articleHTML". No such article gets 404 with the lookup's text; any other
// failure gets 500.
void articleHandler(const Site& site, http::Answer& wr, http::Request& req);

// The route's "id" text as a number: decimal digits, leading zeros allowed;
// -1 for anything that does not fit a signed 64-bit integer.
std::int64_t parseArticleID(std::string_view id);

}  // namespace server
