#include "lib/router/router.h"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <utility>

#include "lib/base/utf8.h"
#include "lib/http/answers.h"
#include "lib/router/path.h"

namespace router {

namespace {

// Most templates hold few variables; more than this many are refused.
constexpr std::size_t kMaxVars = 16;

// One piece of a parsed template: literal text, or a variable.
struct Piece {
  bool is_var = false;
  std::string text;     // literal text, or the variable's name
  std::string pattern;  // the variable's expression
};

base::Result<std::vector<Piece>> ParseTemplate(std::string_view tpl) {
  std::vector<Piece> pieces;
  std::size_t i = 0;
  while (i < tpl.size()) {
    if (tpl[i] == '}')
      return base::Fail("router: unbalanced braces in \"" + std::string(tpl) + "\"");
    if (tpl[i] != '{') {
      std::size_t end = tpl.find_first_of("{}", i);
      if (end == std::string_view::npos) end = tpl.size();
      pieces.push_back({false, std::string(tpl.substr(i, end - i)), {}});
      i = end;
      continue;
    }
    // A variable runs to the brace that balances its opening one.
    std::size_t depth = 0, end = i;
    for (; end < tpl.size(); ++end) {
      if (tpl[end] == '{') ++depth;
      if (tpl[end] == '}' && --depth == 0) break;
    }
    if (end == tpl.size())
      return base::Fail("router: unbalanced braces in \"" + std::string(tpl) + "\"");
    std::string_view body = tpl.substr(i + 1, end - i - 1);
    std::size_t colon = body.find(':');
    Piece var{true, std::string(body.substr(0, colon)), "[^/]+"};
    if (colon != std::string_view::npos) var.pattern = std::string(body.substr(colon + 1));
    if (var.text.empty() || var.pattern.empty())
      return base::Fail("router: missing name or pattern in \"" + std::string(body) + "\"");
    for (const Piece& p : pieces)
      if (p.is_var && p.text == var.text)
        return base::Fail("router: duplicated route variable \"" + var.text + "\"");
    pieces.push_back(std::move(var));
    i = end + 1;
  }
  return pieces;
}

// A copy of `s` in which every byte that is not part of valid UTF-8 is
// replaced by U+FFFD, so that it still counts as one character for the
// matcher; `origin[k]` is the offset in `s` of the copy's byte k.
std::string ReplaceInvalidUtf8(std::string_view s, std::vector<std::size_t>& origin) {
  std::string out;
  out.reserve(s.size() + 8);
  origin.clear();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = base::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      origin.insert(origin.end(), 3, i);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    for (std::size_t k = 0; k < n; ++k) origin.push_back(i + k);
    i += n;
  }
  origin.push_back(s.size());
  return out;
}

}  // namespace

struct Router::Route {
  std::unique_ptr<RE2> matcher;
  // Variable names in order of appearance; variable k is capture group k + 1.
  std::vector<std::string> names;
  http::Handler handler;
};

Router::Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
Router::~Router() = default;

void Router::Wrap(const std::function<http::Handler(http::Handler)>& wrap) {
  for (auto& route : routes_) route->handler = wrap(std::move(route->handler));
}

base::Result<> Router::Handle(std::string_view path_template, http::Handler handler) {
  auto pieces = ParseTemplate(path_template);
  if (!pieces) return std::unexpected(pieces.error());
  auto route = std::make_unique<Route>();
  std::string expr;
  for (const Piece& p : *pieces) {
    if (!p.is_var) {
      expr += RE2::QuoteMeta(p.text);
      continue;
    }
    // Each variable's own expression is checked alone first, so that groups
    // of its own cannot shift the numbering of the variables.
    RE2 alone(p.pattern, RE2::Quiet);
    if (!alone.ok())
      return base::Fail("router: bad expression for \"" + p.text + "\": " + alone.error());
    if (alone.NumberOfCapturingGroups() != 0)
      return base::Fail("router: the expression for \"" + p.text +
                        "\" may use only non-capturing groups (?:...)");
    expr += "(" + p.pattern + ")";
    route->names.push_back(p.text);
  }
  if (route->names.size() > kMaxVars) return base::Fail("router: too many route variables");
  route->matcher = std::make_unique<RE2>(expr, RE2::Quiet);
  if (!route->matcher->ok())
    return base::Fail("router: bad path template: " + route->matcher->error());
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

void Router::Dispatch(http::Answer& w, http::Request& req) const {
  if (const http::Handler* handler = Match(w, req)) (*handler)(w, req);
}

const http::Handler* Router::Match(http::Answer& w, http::Request& req) const {
  if (!IsCleanPath(req.path)) {
    w.Header().Set("Location", RedirectLocation(req, CleanPath(req.path)));
    w.SetStatus(301);
    return nullptr;
  }

  // Invalid UTF-8 would match no character class in RE2; such bytes are
  // matched as U+FFFD and the variables cut from the path as it came.
  std::string replaced;
  std::vector<std::size_t> origin;
  std::string_view subject = req.path;
  const bool valid = base::IsValidUtf8(subject);
  if (!valid) subject = replaced = ReplaceInvalidUtf8(req.path, origin);

  std::array<re2::StringPiece, kMaxVars + 1> groups;
  for (const auto& route : routes_) {
    const int ngroups = int(route->names.size()) + 1;
    if (!route->matcher->Match(subject, 0, subject.size(), RE2::ANCHOR_BOTH, groups.data(),
                               ngroups))
      continue;
    req.route_vars.clear();
    for (std::size_t k = 0; k < route->names.size(); ++k) {
      std::size_t begin = groups[k + 1].data() - subject.data();
      std::size_t end = begin + groups[k + 1].size();
      if (!valid) begin = origin[begin], end = origin[end];
      req.route_vars.emplace(route->names[k], req.path.substr(begin, end - begin));
    }
    return &route->handler;
  }
  http::WriteError(w, 404, "404 page not found");
  return nullptr;
}

std::string RedirectLocation(const http::Request& req, std::string_view clean_path) {
  std::string location;
  if (!req.scheme.empty()) location += req.scheme + ":";
  if (!req.scheme.empty() || !req.authority.empty()) location += "//" + req.authority;
  location += EscapePath(clean_path);
  if (req.has_query) {
    location.push_back('?');
    location += req.raw_query;
  }
  return location;
}

}  // namespace router
