// What the preview (`tplcheck --serve`) shows on its pages: the articles of
// the home page and of every article page, made afresh for each request so
// that an edited data file shows too. Where they come from (the demo's
// articles or a page data file) stays behind PreviewSource.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "lib/base/error.h"
#include "lib/heap/arena.h"

namespace tplcheck {

struct PreviewData {
  // The home page: its title and its articles, in the page's order.
  std::string home_title;
  std::vector<model::DisplayArticle> home;
  // What the article pages show, each as its page gets it (content
  // included), found by ID and Slug.
  std::vector<model::DisplayArticle> articles;
  // The article page's title; none for each article's own Title.
  std::optional<std::string> article_title;
  // Holds the articles' texts, which are views of it.
  std::vector<std::shared_ptr<heap::Arena>> memory;

  // The article at /{id}/{slug}; null when there is none.
  const model::DisplayArticle* Find(std::int64_t id, std::string_view slug) const;
};

// Makes the data; a failure's text names the file and position at fault.
using PreviewSource = std::function<base::Result<PreviewData>()>;

// The demo's articles as `--render` shows them: the home page lists
// today's, newest first; every article has its page, with "<br>" before
// each line feed of its content, as the site's lookup gives it.
PreviewSource DemoSource();

// A page data file in either form that `--render` reads: home page data
// ("articles") gives the home page and a page for each of its articles;
// article page data ("article") gives that article's page, and a home page
// that lists it. Content is used as given.
PreviewSource FileSource(std::string path);

}  // namespace tplcheck
