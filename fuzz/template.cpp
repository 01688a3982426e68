// Templates and hostile data through the template engine.
//
// The first byte picks what the rest is:
//   even: article data for the site's own templates (web/tpl). Both pages
//         are rendered with it and with plain data; the markup of the two
//         renders must be the same (the same tags with the same attribute
//         names, in the same order), and no URL attribute that the data
//         changed may start with a script or data scheme. Content is trusted by design, so it stays
//         fixed.
//   odd:  a template text of its own, parsed and rendered with hostile data
//         of every kind; anything may fail, but only with an error.
// Either way each render runs twice, the records once as a whole list and
// once as a list made as the render reaches it (tmpl::ListSource), and
// both must give the same bytes and the same failure.
#include "lib/template/template.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/model.h"
#include "internal/server/page_data.h"
#include "internal/server/templates.h"
#include "lib/base/writer.h"
#include "lib/heap/arena.h"
#include "lib/template/value.h"
#include "lib/time/time.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "template fuzz: %s\n%.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

// Keeps the output up to a bound, then fails the render like a client that
// has gone, so a template that prints without end stops.
class BoundedWriter final : public base::Writer {
 public:
  base::Result<> Write(std::string_view data) override {
    if (out.size() + data.size() > kLimit) return base::Fail("output limit reached");
    out.append(data);
    return {};
  }
  static constexpr std::size_t kLimit = 1 << 20;
  std::string out;
};

class NullWriter final : public base::Writer {
 public:
  base::Result<> Write(std::string_view) override { return {}; }
};

const tmpl::Set& SiteTemplates() {
  static const std::unique_ptr<const tmpl::Set> set = [] {
    NullWriter quiet;
    const std::vector<std::string> dirs = {QB_SOURCE_DIR "/web/tpl"};
    auto s = server::loadTemplates(dirs, quiet);
    if (!s) Fail("the site's templates do not load");
    return s;
  }();
  return *set;
}

// --- A small tokenizer for the markup of a rendered page ---------------

struct Tag {
  std::string name;                                        // lower case, "/p" for an end tag
  std::vector<std::pair<std::string, std::string>> attrs;  // names lower case; raw values

  friend bool operator==(const Tag& a, const Tag& b) {
    if (a.name != b.name || a.attrs.size() != b.attrs.size()) return false;
    for (std::size_t i = 0; i < a.attrs.size(); ++i)
      if (a.attrs[i].first != b.attrs[i].first) return false;
    return true;
  }
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The tags of `html` as a browser's tokenizer would find them, skipping
// comments and the raw text of script, style, title and textarea.
std::vector<Tag> Tags(std::string_view html) {
  std::vector<Tag> tags;
  std::size_t i = 0;
  const std::size_t n = html.size();
  while ((i = html.find('<', i)) != std::string_view::npos) {
    ++i;
    if (html.substr(i).starts_with("!--")) {
      std::size_t end = html.find("-->", i + 3);
      i = end == std::string_view::npos ? n : end + 3;
      continue;
    }
    const bool end_tag = i < n && html[i] == '/';
    if (end_tag) ++i;
    if (i >= n || !(std::isalpha(static_cast<unsigned char>(html[i])) || html[i] == '!')) continue;
    Tag tag;
    std::size_t s = i;
    while (i < n && !IsSpace(html[i]) && html[i] != '/' && html[i] != '>') ++i;
    tag.name = (end_tag ? "/" : "") + Lower(html.substr(s, i - s));
    for (;;) {
      while (i < n && (IsSpace(html[i]) || html[i] == '/')) ++i;
      if (i >= n || html[i] == '>') break;
      s = i;
      while (i < n && !IsSpace(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=') ++i;
      std::string name = Lower(html.substr(s, std::max<std::size_t>(i - s, 1)));
      if (i == s) ++i;  // a stray "=" at the start of a name
      std::string value;
      while (i < n && IsSpace(html[i])) ++i;
      if (i < n && html[i] == '=') {
        ++i;
        while (i < n && IsSpace(html[i])) ++i;
        if (i < n && (html[i] == '"' || html[i] == '\'')) {
          const char q = html[i++];
          s = i;
          while (i < n && html[i] != q) ++i;
          value = html.substr(s, i - s);
          if (i < n) ++i;
        } else {
          s = i;
          while (i < n && !IsSpace(html[i]) && html[i] != '>') ++i;
          value = html.substr(s, i - s);
        }
      }
      tag.attrs.emplace_back(std::move(name), std::move(value));
    }
    if (i < n) ++i;
    const std::string name = tag.name;
    tags.push_back(std::move(tag));
    for (std::string_view raw : {"script", "style", "title", "textarea"}) {
      if (name != raw) continue;
      const std::string close = "</" + std::string(raw);
      std::size_t end = i;
      while (end < n && Lower(html.substr(end, close.size())) != close) ++end;
      i = end;
    }
  }
  return tags;
}

// An attribute value as the browser reads it: numeric character references
// and the named ones the escaper writes resolved, then white space and
// control characters dropped, as URL parsing drops them, and lower case.
std::string UrlSchemeView(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned long c = static_cast<unsigned char>(v[i]);
    if (c == '&') {
      std::size_t semi = v.find(';', i);
      if (semi != std::string_view::npos) {
        std::string ref(v.substr(i + 1, semi - i - 1));
        if (ref.size() > 1 && ref[0] == '#') {
          const bool hex = ref[1] == 'x' || ref[1] == 'X';
          c = std::strtoul(ref.c_str() + (hex ? 2 : 1), nullptr, hex ? 16 : 10);
          i = semi;
        } else if (ref == "colon") {
          c = ':', i = semi;
        }
      }
    }
    if (c <= 0x20) continue;
    out.push_back(char(std::tolower(int(c & 0xFF))));
  }
  return out;
}

bool IsUrlAttr(std::string_view name) {
  for (std::string_view u : {"href", "src", "action", "formaction", "poster", "cite", "data",
                             "background", "srcset", "xlink:href"})
    if (name == u) return true;
  return false;
}

// `records` as a list made as the render reaches it: an element read
// before Reach or Whole made it is a fault of the engine.
class Reached final : public tmpl::ListSource {
 public:
  explicit Reached(std::span<const model::DisplayArticle> records) : records_(records) {}
  bool Reach(std::size_t i) override {
    if (i < records_.size()) made_ = std::max(made_, i + 1);
    return i < records_.size();
  }
  std::size_t Whole() override {
    made_ = records_.size();
    return made_;
  }
  tmpl::Value Element(std::size_t i) const override {
    if (i >= made_) Fail("an element of a list was read before it was made");
    return tmpl::Value::Record(records_[i]);
  }

 private:
  std::span<const model::DisplayArticle> records_;
  std::size_t made_ = 0;
};

// Renders `page` with `data` whose "articles" are `records`, once as a whole
// list and once as one made as it is reached; the two must agree. The
// output of the first, and its failure text (empty when none).
std::pair<std::string, std::string> RenderBothWays(const tmpl::Set& set, std::string_view page,
                                                   std::vector<tmpl::Value::Entry> data,
                                                   std::span<const model::DisplayArticle> records) {
  std::string outs[2], errors[2];
  for (int way = 0; way < 2; ++way) {
    Reached reached(records);
    auto entries = data;
    entries.emplace_back("articles",
                         way == 0 ? tmpl::Value::ListOf(records) : tmpl::Value::ListFrom(reached));
    BoundedWriter out;
    if (auto done = set.Execute(out, page, tmpl::Value::Map(std::move(entries))); !done)
      errors[way] = done.error().message();
    outs[way] = std::move(out.out);
  }
  if (outs[0] != outs[1] || errors[0] != errors[1])
    Fail("a list made as it is reached rendered otherwise", outs[0] + "\n---\n" + outs[1]);
  return {std::move(outs[0]), std::move(errors[0])};
}

void CheckPage(const tmpl::Set& set, std::string_view page,
               std::span<const model::DisplayArticle> hostile,
               std::span<const model::DisplayArticle> plain) {
  // The article page shows the first record; the home page lists them all.
  auto data = [&page](std::span<const model::DisplayArticle> records, std::string_view title) {
    std::vector<tmpl::Value::Entry> d = {{"title", tmpl::Value::View(title)}};
    if (page == server::kArticlePage) d.emplace_back("article", tmpl::Value::Record(records[0]));
    return d;
  };
  const bool article = page == server::kArticlePage;
  const auto [a, ea] =
      RenderBothWays(set, page, data(hostile, article ? hostile[0].Title : "Pocetna"), hostile);
  const auto [b, eb] = RenderBothWays(set, page, data(plain, article ? "x" : "Pocetna"), plain);
  if (!ea.empty() || !eb.empty()) Fail("the site's page failed to render", ea.empty() ? eb : ea);
  const std::vector<Tag> got = Tags(a), want = Tags(b);
  if (got != want) Fail("hostile data changed the page's markup", a);
  // A scheme that the template's own text writes (the page's inline icon)
  // is the author's: only a value that the data changed is checked.
  for (std::size_t i = 0; i < got.size(); ++i)
    for (std::size_t j = 0; j < got[i].attrs.size(); ++j) {
      const auto& [name, value] = got[i].attrs[j];
      if (!IsUrlAttr(name) || value == want[i].attrs[j].second) continue;
      const std::string v = UrlSchemeView(value);
      for (std::string_view scheme : {"javascript:", "vbscript:", "data:"})
        if (v.starts_with(scheme)) Fail("a URL attribute starts with a dangerous scheme", a);
    }
}

model::DisplayArticle Article(FuzzedDataProvider& in, heap::Arena& memory) {
  model::DisplayArticle a;
  a.ID = in.ConsumeIntegral<std::int64_t>();
  a.Title = memory.Copy(in.ConsumeRandomLengthString(256));
  a.Slug = memory.Copy(in.ConsumeRandomLengthString(128));
  a.OriginalUrl = memory.Copy(in.ConsumeRandomLengthString(256));
  a.SourceId = in.ConsumeIntegral<std::int64_t>();
  a.CreatedAt =
      timeutil::FromUnix(in.ConsumeIntegralInRange<std::int64_t>(-210866760000, 9224318015999),
                         in.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999),
                         in.ConsumeIntegralInRange<std::int32_t>(-86399, 86399), "");
  a.FormatedCreatedAt = memory.Copy(in.ConsumeRandomLengthString(64));
  a.SourceName = memory.Copy(in.ConsumeRandomLengthString(64));
  a.Content = tmpl::HTMLView{"<p>Tijelo članka.</p>"};
  return a;
}

model::DisplayArticle PlainArticle() {
  model::DisplayArticle a;
  a.ID = 1;
  a.Title = a.Slug = a.OriginalUrl = a.FormatedCreatedAt = a.SourceName = "x";
  a.SourceId = 1;
  a.Content = tmpl::HTMLView{"<p>Tijelo članka.</p>"};
  return a;
}

void SitePages(FuzzedDataProvider& in) {
  const tmpl::Set& set = SiteTemplates();
  heap::Arena memory;
  std::vector<model::DisplayArticle> articles;
  const int count = in.ConsumeIntegralInRange(1, 3);
  for (int i = 0; i < count; ++i) articles.push_back(Article(in, memory));
  const std::vector<model::DisplayArticle> plain(articles.size(), PlainArticle());

  CheckPage(set, server::kHomePage, articles, plain);
  CheckPage(set, server::kArticlePage, articles, plain);
}

void OwnTemplate(FuzzedDataProvider& in) {
  // Data first, in fixed amounts, so the template text keeps its shape
  // while the fuzzer mutates it.
  heap::Arena memory;
  const model::DisplayArticle article = Article(in, memory);
  const std::string text_value = in.ConsumeRandomLengthString(64);
  const std::string html_value = in.ConsumeRandomLengthString(64);
  const std::int64_t number = in.ConsumeIntegral<std::int64_t>();
  const std::string name = in.ConsumeRandomLengthString(16);
  const std::string text = in.ConsumeRemainingBytesAsString();

  tmpl::Set set;
  if (!set.AddFile("fuzz.html", "fuzz.html", text)) return;
  // Lists of one element keep nested ranges linear in the template's size.
  const std::vector<model::DisplayArticle> articles = {article};
  const std::vector<tmpl::Value::Entry> data = {
      {"title", tmpl::Value::View(text_value)},
      {"article", tmpl::Value::Record(article)},
      {"html", tmpl::HTML{html_value}},
      {"n", number},
      {"yes", true},
      {"t", article.CreatedAt},
      {"list", tmpl::Value::List({tmpl::Value::View(text_value)})},
      {"map", tmpl::Value::Map({{text_value, number}})},
  };
  for (std::string_view page : {std::string_view("fuzz.html"), std::string_view(name)})
    (void)RenderBothWays(set, page, data, articles);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    SitePages(in);
  } else {
    OwnTemplate(in);
  }
  return 0;
}
