// The site's HTTP surface: the route table and the two page handlers.
//
// The handlers read the shared template set `templates` (templates.h) and
// open one database handle per request, closed when the handler returns.
// They run on many request threads at once and share nothing else.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/http/answer.h"
#include "lib/http/request.h"
#include "lib/router/router.h"

namespace server {

// The router of the site: "/" to rootHandler, then "/{id:[0-9]+}/{slug}"
// to articleHandler.
router::Router CreateRoutes();

// The home page: today's articles through "homeHTML". Database and render
// failures get the plain-text error answer with 500.
void rootHandler(http::Answer& wr, http::Request& req);

// The article page: the article with the route's id and slug through
// "articleHTML". No such article gets 404 with the lookup's text; any other
// failure gets 500.
void articleHandler(http::Answer& wr, http::Request& req);

// The route's "id" text as a number: decimal digits, leading zeros allowed;
// -1 for anything that does not fit a signed 64-bit integer.
std::int64_t parseArticleID(std::string_view id);

}  // namespace server
