#include "lib/router/router.h"

#include <gtest/gtest.h>

#include <optional>

#include "lib/http/recorded_answer.h"

namespace router {
namespace {

// Which handler saw the request, and the variables it got.
struct Seen {
  std::string route;
  http::RouteVars vars;
};

class SiteRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(r_.Handle("/", Record("root")));
    ASSERT_TRUE(r_.Handle("/{id:[0-9]+}/{slug}", Record("article")));
  }

  http::Handler Record(std::string name) {
    return [this, name](http::Answer& w, http::Request& req) {
      seen_ = Seen{name, req.route_vars};
      (void)w.Write("ok");
    };
  }

  http::RecordedAnswer Serve(std::string path, std::string method = "GET") {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    http::RecordedAnswer rec;
    seen_.reset();
    r_.Dispatch(rec, req);
    return rec;
  }

  Router r_;
  std::optional<Seen> seen_;
};

TEST_F(SiteRouter, MatchesTheWholeDecodedPath) {
  struct Case {
    std::string path;
    std::string route;  // empty: no route
    http::RouteVars vars;
  };
  // The id stays text: "/0042/x" keeps its zeros, and 24 digits match although they exceed an
  // int64. A slug also takes bytes that are not valid UTF-8, such as a lone 0xff, an encoded
  // surrogate (ed a0 80) or a character cut short (e2 82). "/42/some-title/" has no route, since a
  // slug cannot hold the final "/".
  const Case cases[] = {
      {"/", "root", {}},
      {"/42/some-title", "article", {{"id", "42"}, {"slug", "some-title"}}},
      {"/0042/x", "article", {{"id", "0042"}, {"slug", "x"}}},
      {"/123456789012345678901234/x",
       "article",
       {{"id", "123456789012345678901234"}, {"slug", "x"}}},
      {"/42/a b", "article", {{"id", "42"}, {"slug", "a b"}}},
      {"/42/a+b", "article", {{"id", "42"}, {"slug", "a+b"}}},
      {"/42/\xc4\x8dlanak", "article", {{"id", "42"}, {"slug", "\xc4\x8dlanak"}}},
      {"/42/a\xff"
       "b",
       "article",
       {{"id", "42"},
        {"slug",
         "a\xff"
         "b"}}},
      {"/42/\xed\xa0\x80", "article", {{"id", "42"}, {"slug", "\xed\xa0\x80"}}},
      {"/42/x\xe2\x82", "article", {{"id", "42"}, {"slug", "x\xe2\x82"}}},
      {"/42/some-title/", "", {}},
      {"/42", "", {}},
      {"/42/", "", {}},
      {"/abc/x", "", {}},
      {"/-1/x", "", {}},
      {"/4a/x", "", {}},
      {"/\xd9\xa4/x", "", {}},  // an Arabic-Indic digit is not [0-9]
      {"/index.html", "", {}},
      {"/42/a/b", "", {}},  // what /42/a%2Fb decodes to
      {"/42/x/y", "", {}},
  };
  for (const auto& c : cases) {
    auto rec = Serve(c.path);
    if (c.route.empty()) {
      EXPECT_FALSE(seen_) << c.path;
      EXPECT_EQ(rec.status(), 404) << c.path;
      continue;
    }
    ASSERT_TRUE(seen_) << c.path;
    EXPECT_EQ(seen_->route, c.route) << c.path;
    EXPECT_EQ(seen_->vars, c.vars) << c.path;
    EXPECT_EQ(rec.status(), 200) << c.path;
  }
}

TEST_F(SiteRouter, AnyMethodIsRoutedAlike) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    Serve("/", method);
    ASSERT_TRUE(seen_) << method;
    EXPECT_EQ(seen_->route, "root");
  }
}

TEST_F(SiteRouter, RootGetsAnEmptyVariableMapEvenWhenTheRequestCarriedOne) {
  http::Request req;
  req.path = "/";
  req.route_vars = {{"stale", "x"}};
  http::RecordedAnswer rec;
  r_.Dispatch(rec, req);
  ASSERT_TRUE(seen_);
  EXPECT_TRUE(seen_->vars.empty());
}

TEST_F(SiteRouter, UnmatchedPathGetsPlainText404) {
  auto rec = Serve("/nowhere");
  EXPECT_EQ(rec.status(), 404);
  EXPECT_EQ(rec.body(), "404 page not found\n");
  EXPECT_EQ(rec.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sent_header().Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(SiteRouter, UncleanPathIsRedirectedWithoutConsultingRoutes) {
  struct Case {
    std::string path, raw_query;
    bool has_query;
    std::string scheme, authority;
    std::string location;
  };
  const Case cases[] = {
      {"//42/x", "", false, "", "", "/42/x"},
      {"/42/./x", "q=1", true, "", "", "/42/x?q=1"},
      {"/a/../42/x", "", false, "", "", "/42/x"},
      {"/x/..", "", false, "", "", "/"},
      {"", "", false, "", "", "/"},
      {"42/x", "", false, "", "", "/42/x"},
      {"/42/./x", "", true, "", "", "/42/x?"},  // "/42/./x?" keeps its "?"
      {"/42/./a b", "", false, "", "", "/42/a%20b"},
      {"/42/./a?b", "", false, "", "", "/42/a%3Fb"},  // a decoded %3F
      {"//42/a/b", "", false, "", "", "/42/a/b"},     // %2F is not restored
      {"/42/./\xc4\x8d", "x=%20", true, "", "", "/42/%C4%8D?x=%20"},
      {"//42/x", "", false, "http", "example.com:8080", "http://example.com:8080/42/x"},
      {"/42//", "", false, "", "", "/42/"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.path = c.path;
    req.raw_query = c.raw_query;
    req.has_query = c.has_query;
    req.scheme = c.scheme;
    req.authority = c.authority;
    http::RecordedAnswer rec;
    seen_.reset();
    r_.Dispatch(rec, req);
    EXPECT_FALSE(seen_) << c.path;
    EXPECT_EQ(rec.status(), 301) << c.path;
    EXPECT_EQ(rec.sent_header().Get("Location"), c.location) << c.path;
    EXPECT_EQ(rec.body(), "") << c.path;
  }
}

TEST(Router, RoutesAreTriedInOrder) {
  Router r;
  std::string hit;
  ASSERT_TRUE(r.Handle("/{a}", [&](auto&, auto&) { hit = "first"; }));
  ASSERT_TRUE(r.Handle("/fixed", [&](auto&, auto&) { hit = "second"; }));
  http::Request req;
  req.path = "/fixed";
  http::RecordedAnswer rec;
  r.Dispatch(rec, req);
  EXPECT_EQ(hit, "first");
}

TEST(Router, WrappedHandlersRunAroundEveryMatchAndNoneAroundTheRouter) {
  Router r;
  std::string trace;
  ASSERT_TRUE(r.Handle("/", [&](auto&, auto&) { trace += "root;"; }));
  ASSERT_TRUE(r.Handle("/{a}", [&](auto&, auto&) { trace += "a;"; }));
  r.Wrap([&](http::Handler inner) -> http::Handler {
    return [&trace, inner = std::move(inner)](http::Answer& w, http::Request& req) {
      trace += "[";
      inner(w, req);
      trace += "]";
    };
  });
  for (const char* path : {"/", "/x", "/x/y", "//x"}) {
    http::Request req;
    req.path = path;
    http::RecordedAnswer rec;
    r.Dispatch(rec, req);
  }
  // The 404 and the 301 are the router's own answers, outside any wrapper.
  EXPECT_EQ(trace, "[root;][a;]");
}

TEST(Router, TemplatesWithNestedBracesAndLiteralMetacharacters) {
  Router r;
  http::RouteVars got;
  auto keep = [&](auto&, http::Request& req) { got = req.route_vars; };
  ASSERT_TRUE(r.Handle("/y/{year:[0-9]{4}}.{ext:(?:html|txt)}", keep));
  ASSERT_TRUE(r.Handle("/a+b/{rest}", keep));

  struct Case {
    std::string path;
    http::RouteVars want;  // empty: 404
  };
  const Case cases[] = {
      {"/y/2024.html", {{"year", "2024"}, {"ext", "html"}}},
      {"/y/2024xhtml", {}},  // "." is literal
      {"/y/202.txt", {}},
      {"/a+b/c", {{"rest", "c"}}},
      {"/aab/c", {}},  // "+" is literal
  };
  for (const auto& c : cases) {
    got.clear();
    http::Request req;
    req.path = c.path;
    http::RecordedAnswer rec;
    r.Dispatch(rec, req);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(rec.status(), c.want.empty() ? 404 : 200) << c.path;
  }
}

TEST(Router, RejectsMalformedTemplates) {
  // In order: a brace never closed, one never opened, two variables without a name, an empty
  // expression, a repeated name, an unclosed character class, and a capturing group. RE2 itself
  // accepts the last; grouping inside a variable has to be written "(?:...)", as in the test
  // above.
  const char* bad[] = {
      "/{id", "/id}", "/{}", "/{:[0-9]+}", "/{id:}", "/{a}/{a}", "/{id:[0-9}", "/{id:([0-9]+)}",
  };
  for (const char* tpl : bad) {
    Router r;
    auto added = r.Handle(tpl, [](auto&, auto&) {});
    EXPECT_FALSE(added) << tpl;
    if (!added) {
      EXPECT_TRUE(added.error().message().starts_with("router: ")) << tpl;
    }
  }
}

}  // namespace
}  // namespace router
