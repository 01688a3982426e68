// Router: sends each request to the handler of the first route whose path
// template matches the request's decoded path.
//
//   router::Router r;
//   r.Handle("/", home);
//   r.Handle("/{id:[0-9]+}/{slug}", article);
//   server dispatcher: [&r](auto& w, auto& req) { return r.Match(w, req); }
//
// A path template is literal text with variables in braces: "{name}"
// matches one or more bytes other than "/" (one path segment), and
// "{name:regex}" matches the RE2 expression (braces inside it must balance).
// The template must match the whole path. The matched texts go to the
// handler in `req.route_vars` (an empty map for a template without
// variables).
//
// Before matching, a path that is not in clean form (see CleanPath) is
// answered with 301 and the clean URL in Location; a path that no route
// matches gets a plain-text 404 (http::WriteError). Method, host, query
// and headers play no part.
//
// Routes are added before serving starts; after that the router is only
// read, and Dispatch and Match may run on any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/answer.h"
#include "lib/http/handler.h"
#include "lib/http/request.h"

namespace router {

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  ~Router();

  // Appends a route; its matcher is compiled now. Fails, adding nothing,
  // for unbalanced braces, a variable without a name, a name used twice,
  // or an expression that RE2 rejects.
  base::Result<> Handle(std::string_view path_template, http::Handler handler);
  // Replaces each route's handler h by wrap(h), for what every matched
  // request must pass through (the routing itself stays as it is).
  void Wrap(const std::function<http::Handler(http::Handler)>& wrap);

  // Match, then the matched route's handler.
  void Dispatch(http::Answer& w, http::Request& req) const;
  // The routing step alone, which never blocks: answers the 301 and the
  // 404 itself and returns null, or attaches the route variables to `req`
  // and returns the matched route's handler (valid while the router lives).
  const http::Handler* Match(http::Answer& w, http::Request& req) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

// The Location of the redirect for `req` to `clean_path`: the request's URL
// (scheme and authority kept for an absolute-form target) with its path
// replaced by `clean_path` escaped as EscapePath does, then "?" and the raw
// query when the target had a "?".
std::string RedirectLocation(const http::Request& req, std::string_view clean_path);

}  // namespace router
