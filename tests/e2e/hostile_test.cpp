// Hostile article data rendered through the site's own templates: whatever
// the stored title, slug or address holds, the page keeps the element and
// attribute structure it has with harmless data; only the trusted content
// may bring markup of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "tests/e2e/site_db.h"
#include "tests/e2e/web_process.h"

namespace e2e {
namespace {

constexpr const char* kPassword = "pw-hostile-e2e";

// The page's tags and attribute names in order of appearance, the text
// and attribute values left out.
std::vector<std::string> Structure(std::string_view html) {
  std::vector<std::string> out;
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '<' || i + 1 == html.size()) continue;
    std::size_t j = i + 1;
    if (!std::isalpha((unsigned char)html[j]) && html[j] != '/' && html[j] != '!') continue;
    std::size_t k = j;
    while (k < html.size() && !std::isspace((unsigned char)html[k]) && html[k] != '>') ++k;
    out.push_back("<" + lower(std::string(html.substr(j, k - j))));
    // Attributes up to the end of the tag, quoted values skipped.
    while (k < html.size() && html[k] != '>') {
      while (k < html.size() && (std::isspace((unsigned char)html[k]) || html[k] == '/')) ++k;
      std::size_t name = k;
      while (k < html.size() && !std::isspace((unsigned char)html[k]) && html[k] != '=' &&
             html[k] != '>')
        ++k;
      if (k > name) out.push_back("@" + lower(std::string(html.substr(name, k - name))));
      if (k < html.size() && html[k] == '=') {
        ++k;
        char q = k < html.size() ? html[k] : '\0';
        if (q == '"' || q == '\'') {
          k = html.find(q, k + 1);
          if (k == std::string_view::npos) return out;
          ++k;
        } else {
          while (k < html.size() && !std::isspace((unsigned char)html[k]) && html[k] != '>') ++k;
        }
      }
    }
    i = k;
  }
  return out;
}

std::string fmtHex(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = StartSiteDatabase(kPassword);
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = pg->release();
    auto web =
        WebProcess::Start({.site_templates = true,
                           .env = {std::string("QUELLBROOK_DB_PASSWORD=") + kPassword, "TZ=UTC"}});
    ASSERT_TRUE(web) << web.error().message();
    web_ = web->release();
  }
  static void TearDownTestSuite() {
    delete web_;
    delete pg_;
  }

  // Stores one article (id 1, its column values as SQL) and fetches both
  // pages.
  static std::pair<std::string, std::string> Pages(std::string_view values,
                                                   std::string_view slug = "s") {
    pg_->PsqlOrFail("truncate articles; insert into articles values (" + std::string(values) + ")");
    std::string target = "/1/";
    for (unsigned char c : slug) target += fmtHex(c);
    auto home = Fetch("GET", "/");
    auto article = Fetch("GET", target);
    EXPECT_TRUE(home && article);
    if (!home || !article) return {};
    EXPECT_EQ(home->status, 200) << home->raw;
    EXPECT_EQ(article->status, 200) << article->raw;
    return {home->body, article->body};
  }

  static fixtures::PgServer* pg_;
  static WebProcess* web_;
};
fixtures::PgServer* Hostile::pg_ = nullptr;
WebProcess* Hostile::web_ = nullptr;

TEST_F(Hostile, StoredDataNeverChangesThePageStructure) {
  const std::string content = "'<p>Sadrzaj koji je dovoljno dug.</p>'";
  auto [home0, article0] =
      Pages("1, 'Naslov', " + content + ", 's', 'https://klix.ba/a', 1, now()");
  ASSERT_FALSE(home0.empty());

  const char* titles[] = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "'><svg onload=alert(1)>",
      "</title><script>alert(1)</script>",
      "<!--",
      "]]></style></script><b>",
      "{{.title}}",
  };
  const char* urls[] = {
      "javascript:alert(1)",
      " JaVaScRiPt:alert(1)",
      "data:text/html,<script>alert(1)</script>",
      "vbscript:msgbox(1)",
      "\" onmouseover=\"alert(1)",
      "https://x/\"><script>alert(1)</script>",
  };
  for (const char* title : titles) {
    for (const char* url : urls) {
      // The slug stays "s" so the article page is found; hostile slugs are
      // shown on the home page through a second article.
      auto [home, article] =
          Pages("1, " + SqlText(title) + ", " + content + ", 's', " + SqlText(url) + ", 1, now()");
      EXPECT_EQ(Structure(article), Structure(article0)) << title << " " << url << "\n" << article;
      EXPECT_EQ(Structure(home), Structure(home0)) << title << " " << url << "\n" << home;
      for (const std::string* page : {&home, &article}) {
        std::string lower = *page;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(lower.find("javascript:"), std::string::npos) << *page;
        EXPECT_EQ(lower.find("vbscript:"), std::string::npos) << *page;
        EXPECT_EQ(lower.find("data:text"), std::string::npos) << *page;
      }
    }
  }
}

TEST_F(Hostile, HostileSlugsStayInsideTheirLinks) {
  const std::string content = "'Sadrzaj koji je dovoljno dug.'";
  auto [home0, article0] = Pages("1, 'N', " + content + ", 's', 'https://klix.ba/a', 1, now()");
  // A slug is one path segment, so it holds no "/".
  for (const char* slug : {"\"><img src=x onerror=alert(1)>", "javascript:alert(1)", "a b?c#d",
                           "' onclick='alert(1)", "<script>alert(1)<\\script>"}) {
    auto [home, article] = Pages(
        "1, 'N', " + content + ", " + SqlText(slug) + ", 'https://klix.ba/a', 1, now()", slug);
    EXPECT_EQ(Structure(home), Structure(home0)) << slug << "\n" << home;
    EXPECT_EQ(Structure(article), Structure(article0)) << slug << "\n" << article;
  }
}

TEST_F(Hostile, TrustedContentKeepsItsMarkup) {
  auto [home, article] = Pages(
      "1, '<b>bold</b>', '<p>Prvi pasus</p>\n<p>drugi</p>', 's', 'https://klix.ba/a', 1, now()");
  EXPECT_NE(article.find("<p>Prvi pasus</p><br>\n<p>drugi</p>"), std::string::npos) << article;
  EXPECT_NE(article.find("&lt;b&gt;bold&lt;/b&gt;"), std::string::npos) << article;
  EXPECT_EQ(article.find("<b>bold</b>"), std::string::npos) << article;

  // Content is the one field trusted as markup: a script in it runs on the
  // article page, and the home page, which shows no content, stays as it is.
  auto [home0, article0] =
      Pages("1, 'N', 'Sadrzaj bez skripte.', 's', 'https://klix.ba/a', 1, now()");
  auto [home1, article1] =
      Pages("1, 'N', '<script>track()</script>', 's', 'https://klix.ba/a', 1, now()");
  EXPECT_NE(article1.find("<script>track()</script>"), std::string::npos) << article1;
  EXPECT_EQ(Structure(home1), Structure(home0)) << home1;
}

// Each page describes itself in a meta element, the article page by its
// title, escaped for the attribute; and each carries its icon in the page,
// since a browser that finds no icon link asks for /favicon.ico, a 404.
TEST_F(Hostile, PagesCarryADescriptionAndAnIconThatNeedsNoRequest) {
  auto [home, article] =
      Pages("1, " + SqlText("Naslov \"s\" <b>oznakama</b> & 'navodnicima'") +
            ", '<p>Sadrzaj koji je dovoljno dug.</p>', 's', 'https://klix.ba/a', 1, now()");
  EXPECT_NE(home.find("<meta name=\"description\" content=\"Vijesti dana s "), std::string::npos)
      << home;
  EXPECT_NE(article.find("<meta name=\"description\" content=\"Naslov &#34;s&#34; "
                         "&lt;b&gt;oznakama&lt;/b&gt; &amp; &#39;navodnicima&#39; "
                         "(vijest portala klix)\">"),
            std::string::npos)
      << article;
  const std::string_view kIcon = "<link rel=\"icon\" href=\"data:image/svg+xml,";
  for (const std::string* page : {&home, &article}) {
    const std::size_t head_end = page->find("</head>");
    ASSERT_NE(head_end, std::string::npos) << *page;
    const std::size_t icon = page->find(kIcon);
    ASSERT_LT(icon, head_end) << *page;
    EXPECT_EQ(page->find("rel=\"icon\"", icon + kIcon.size()), std::string::npos) << *page;
  }
}

}  // namespace
}  // namespace e2e
