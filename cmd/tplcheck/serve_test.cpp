#include "cmd/tplcheck/serve.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "cmd/tplcheck/check.h"
#include "cmd/tplcheck/error_page.h"
#include "cmd/tplcheck/reload_script.h"
#include "cmd/tplcheck/sample_data.h"
#include "cmd/tplcheck/serve_fixture.h"
#include "lib/time/time.h"
#include "tests/fixtures/http_server.h"

namespace tplcheck {
namespace {

using testing::Child;
using testing::SiteDir;
using namespace std::chrono_literals;

const std::string kArticleJson = QB_SOURCE_DIR "/cmd/tplcheck/testdata/render/article.json";

// A preview of a site folder of its own, served in this process.
class PreviewTest : public ::testing::Test {
 protected:
  void Start(const std::string& data_file = "") {
    preview_ = std::make_unique<Preview>(site_.dirs(), data_file, log_);
    routes_ = preview_->Routes();
    server_ = std::make_unique<fixtures::TestServer>(
        [this](http::Answer& w, http::Request& req) { routes_.Dispatch(w, req); });
  }
  void TearDown() override {
    if (preview_) preview_->Stop();
    server_.reset();
  }

  fixtures::rawhttp::Response Get(std::string_view target) const {
    return server_->Exchange("GET " + std::string(target) +
                             " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }

  // What `tplcheck --render page [data_file]` writes.
  std::string Render(std::string_view page, const std::string& data_file = "") const {
    base::StringWriter out, err;
    EXPECT_EQ(RenderPage(site_.dirs(), page, data_file, out, err), 0) << err.str();
    return out.str();
  }

  SiteDir site_;
  base::StringWriter log_;
  std::unique_ptr<Preview> preview_;
  router::Router routes_;
  std::unique_ptr<fixtures::TestServer> server_;
};

// The page without the reload script at its end; fails the test when the
// script is not there, once, as the last thing.
std::string WithoutScript(const std::string& body) {
  const std::size_t at = body.rfind(kReloadMarker);
  EXPECT_NE(at, std::string::npos) << "no reload script";
  if (at == std::string::npos) return body;
  EXPECT_EQ(body.find(kReloadMarker), at) << "two reload scripts";
  EXPECT_TRUE(body.ends_with("</script>\n"));
  return body.substr(0, at);
}

std::string NewestDemoPath() {
  auto demo = DemoData(kArticlePage, timeutil::Now());
  EXPECT_TRUE(demo) << demo.error().message();
  const auto& a = demo->articles.at(0);
  return "/" + std::to_string(a.ID) + "/" + std::string(a.Slug);
}

TEST_F(PreviewTest, PagesAreWhatRenderWritesThenTheScript) {
  Start();
  struct Case {
    std::string target;
    std::string_view page;
  } cases[] = {{"/", kHomePage}, {NewestDemoPath(), kArticlePage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const fixtures::rawhttp::Response r = Get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(WithoutScript(r.body), Render(c.page));
  }
}

TEST_F(PreviewTest, EveryDemoArticleHasItsPageAndOthersAreNotFound) {
  Start();
  // Older than today: not on the home page, still at its address.
  const fixtures::rawhttp::Response old = Get("/906/vijece-ministara-usvojilo-prijedlog-budzeta");
  EXPECT_EQ(old.status, 200);
  EXPECT_NE(old.body.find("<h1>Vijeće ministara usvojilo"), std::string::npos);
  EXPECT_NE(old.body.find("godinu.<br>\n<br>\nPrijedlog"), std::string::npos);
  for (std::string_view target : {"/906/wrong-slug", "/5/x"}) {
    const fixtures::rawhttp::Response r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "sql: no rows in result set\n");
  }
}

TEST_F(PreviewTest, PagesFromADataFile) {
  // Home page data: the home page, and a page for each of its articles.
  site_.Save("home.json", R"({"title": "Proba", "articles": [
    {"ID": 3, "Title": "Prvi <b>", "Slug": "prvi", "Content": "<p>Jedan</p>",
     "CreatedAt": "2026-12-21T09:30:00+01:00", "FormatedCreatedAt": "Prije 5 minuta."},
    {"ID": 2, "Title": "Drugi", "Slug": "drugi", "SourceId": 2,
     "CreatedAt": "2026-12-21T09:00:00Z", "FormatedCreatedAt": "Prije 35 minuta."}]})");
  const std::string home_json = site_.path() + "/home.json";
  Start(home_json);
  const fixtures::rawhttp::Response home = Get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(WithoutScript(home.body), Render(kHomePage, home_json));
  const fixtures::rawhttp::Response second = Get("/2/drugi");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body.find("<title>Drugi · Quellbrook</title>"), std::string::npos);
  EXPECT_EQ(Get("/2/prvi").status, 404);
}

TEST_F(PreviewTest, ArticleDataFileGivesItsPage) {
  Start(kArticleJson);
  const fixtures::rawhttp::Response r = Get("/7/naslov");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(WithoutScript(r.body), Render(kArticlePage, kArticleJson));
  EXPECT_NE(Get("/").body.find("href=\"/7/naslov\""), std::string::npos);
}

TEST_F(PreviewTest, AnEditShowsOnTheNextRequest) {
  Start();
  EXPECT_NE(Get("/").body.find("Današnje vijesti"), std::string::npos);
  site_.Edit("web/tpl/home.html", "Današnje vijesti", "Vijesti iz preglednika");
  const std::string body = Get("/").body;
  EXPECT_NE(body.find("Vijesti iz preglednika"), std::string::npos);
  EXPECT_EQ(body.find("Današnje vijesti"), std::string::npos);
  // An override in web/data counts as the site would count it.
  site_.Save("web/data/site.html", R"({{define "site-name"}}Probni portal{{end}})");
  EXPECT_NE(Get("/").body.find("<title>Pocetna · Probni portal</title>"), std::string::npos);
}

TEST_F(PreviewTest, ABrokenFileGivesTheProblemsPageUntilMended) {
  Start();
  const std::string good = site_.Read("web/tpl/article.html");
  site_.Save("web/tpl/article.html", good + "\n\t<p title=\"{{.title}\">\n");
  const int line = 1 + int(std::count(good.begin(), good.end(), '\n')) + 1;
  const std::string where = site_.path() + "/web/tpl/article.html:" + std::to_string(line) + ":20";
  for (const std::string& target : {std::string("/"), NewestDemoPath()}) {
    SCOPED_TRACE(target);
    const fixtures::rawhttp::Response r = Get(target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<span class=\"where\">" + where + "</span>"), std::string::npos)
        << r.body;
    // The source line, escaped, and the caret under column 20.
    EXPECT_NE(r.body.find("<pre class=\"wide\">&lt;p title=&#34;{{.title}&#34;&gt;\n"
                          "<span class=\"caret\">                  ^</span></pre>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("no template is loaded at all"), std::string::npos);
    WithoutScript(r.body);
  }
  // Two requests at one state of the files: the terminal heard it once.
  const std::string& log = log_.str();
  EXPECT_EQ(log.find(where + ": error: "), log.rfind(where + ": error: ")) << log;

  site_.Save("web/tpl/article.html", good);
  EXPECT_EQ(Get("/").status, 200);
  EXPECT_EQ(Get(NewestDemoPath()).status, 200);
}

TEST_F(PreviewTest, APageThatFailsWhileRunningListsItsOwnFailure) {
  // Fine with the demo's articles; this file's article has no source page.
  Start(kArticleJson);
  site_.Edit("web/tpl/article.html", "{{.SourceName}}", "{{index .Title 99}}");
  const fixtures::rawhttp::Response r = Get("/7/naslov");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("executing &#34;articleHTML&#34;"), std::string::npos) << r.body;
  EXPECT_NE(log_.str().find("executing \"articleHTML\""), std::string::npos);
}

TEST_F(PreviewTest, ABrokenDataFileIsNamedWithItsPosition) {
  site_.Save("bad.json", "{\"title\": \"x\",\n \"articles\": [{\"Autor\": 1}]}");
  Start(site_.path() + "/bad.json");
  const fixtures::rawhttp::Response r = Get("/");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(site_.path() + "/bad.json:2:16</span>: <span class=\"label\">error"),
            std::string::npos)
      << r.body;
}

TEST_F(PreviewTest, TheScriptsQuestionIsAnsweredOnAChange) {
  Start();
  const std::string body = Get("/").body;
  const std::size_t at = body.find("var state = \"") + 13;
  const std::string state = body.substr(at, body.find('"', at) - at);
  // A state the preview is not in (an older one, or another run's) is
  // answered at once.
  EXPECT_EQ(Get(std::string(kChangesPath) + "?since=1.0").body, state);

  auto waiting = std::async(std::launch::async,
                            [&] { return Get(std::string(kChangesPath) + "?since=" + state); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  preview_->Changed();
  const fixtures::rawhttp::Response r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body, state);
  EXPECT_EQ(r.headers.Get("Cache-Control").value_or(""), "no-store");
  // Each change tells the terminal what the check says.
  EXPECT_NE(log_.str().find("\"homeHTML\" and \"articleHTML\" render"), std::string::npos);
}

TEST(EntryOf, ShowsThePlaceAndTheLineItPointsAt) {
  SiteDir site;
  const std::string x40(40, 'x');
  site.Save("a.html", "one\n \tšđ\t{{x}\r\nthree\n" + x40 + "{{\n");
  const std::string a = site.path() + "/a.html";
  const std::string spaces20(20, ' ');
  const auto at = [&a](int line, int column, std::string_view reason) {
    return base::Error::At(base::ErrorCode::kTemplate, "template: ", {a, line, column}, reason);
  };
  const std::string dirs = "web/tpl, web/data";
  struct Case {
    Problem problem;
    ProblemEntry want;
  } cases[] = {
      // Indentation goes; a tab inside the line stays a tab under it. The
      // message is what was found, without the text's prefix and place.
      {{at(2, 9, "bad"), "error", dirs},
       {a + ":2:9", "error", "bad", "šđ\t{{x}", "  \t   ^", "šđ\t{{x}", "  \t   ^"}},
      {{at(3, 0, "a: note: b"), "note", dirs},
       {a + ":3", "note", "a: note: b", "three", "", "three", ""}},
      // Far to the right: narrow screens get the end of the line.
      {{at(4, 41, "far"), "error", dirs},
       {a + ":4:41", "error", "far", x40 + "{{", std::string(40, ' ') + "^",
        "…" + x40.substr(20) + "{{", " " + spaces20 + "^"}},
      {{at(9, 1, "past the end"), "error", dirs},
       {a + ":9:1", "error", "past the end", "", "", "", ""}},
      // A whole file is at fault: no line of it is shown.
      {{at(0, 0, "cannot be read"), "error", dirs}, {a, "error", "cannot be read", "", "", "", ""}},
      // Without a place: at the problem's `where`, with the whole text.
      {{base::Error("template: n"), "note", dirs}, {dirs, "note", "template: n", "", "", "", ""}},
      {{base::Error("a.html:2:9: text"), "error", "tplcheck"},
       {"tplcheck", "error", "a.html:2:9: text", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ProblemLine(c.problem));
    const ProblemEntry e = EntryOf(c.problem);
    EXPECT_EQ(e.Where, c.want.Where);
    EXPECT_EQ(e.Label, c.want.Label);
    EXPECT_EQ(e.Message, c.want.Message);
    EXPECT_EQ(e.Source, c.want.Source);
    EXPECT_EQ(e.Caret, c.want.Caret);
    EXPECT_EQ(e.Short, c.want.Short);
    EXPECT_EQ(e.ShortCaret, c.want.ShortCaret);
  }
}

TEST(IsHostPort, AcceptsOnlyHostAndPort) {
  for (std::string_view good : {"127.0.0.1:8081", "localhost:80", "[::1]:0", "0.0.0.0:65535"})
    EXPECT_TRUE(IsHostPort(good)) << good;
  for (std::string_view bad :
       {"", "8081", ":8081", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:80x",
        "::1:80", "[::1:80", "web/tpl", "http://127.0.0.1:8081", "a b:1"})
    EXPECT_FALSE(IsHostPort(bad)) << bad;
}

TEST(Watcher, CallsOnceASaveIsDone) {
  SiteDir site;
  std::atomic<int> calls = 0;
  auto w = Watcher::Start({{site.path() + "/web/tpl", ".html", ""}}, [&] { ++calls; });
  ASSERT_TRUE(w) << w.error().message();
  const auto waitFor = [&](int n) {
    for (int i = 0; i < 1000 && calls < n; ++i) std::this_thread::sleep_for(10ms);
    return calls.load();
  };
  site.Edit("web/tpl/home.html", "Današnje", "Jučerašnje");
  EXPECT_EQ(waitFor(1), 1);
  // A folder removed and made again is watched again, and that is a change.
  std::filesystem::rename(site.path() + "/web/tpl", site.path() + "/old");
  EXPECT_EQ(waitFor(2), 2);
  std::filesystem::create_directory(site.path() + "/web/tpl");
  EXPECT_GE(waitFor(3), 3);
  const int before = calls;
  site.Save("web/tpl/new.html", "x");
  EXPECT_GT(waitFor(before + 1), before);
}

// ---- The program ----

TEST(ServeProgram, RefusesWhatIsNotHostAndPort) {
  SiteDir site;
  for (std::string_view addr : {"8081", "web", ":8081", "127.0.0.1:70000"}) {
    auto c = Child::Start({testing::TplcheckPath(), "--serve", std::string(addr)}, site.path());
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Wait(10s).value_or(-1), 2) << addr;
    EXPECT_NE(c->Stderr().find("usage: tplcheck"), std::string::npos);
  }
}

TEST(ServeProgram, ATakenPortIsOneLineAndStatusOne) {
  SiteDir site;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto c = Child::Start({testing::TplcheckPath(), "--serve", where}, site.path());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Wait(10s).value_or(-1), 1);
  EXPECT_EQ(c->Stderr(), "tplcheck: listen tcp " + where + ": bind: address already in use\n");
  close(fd);
}

fixtures::rawhttp::Response GetFrom(int port, std::string_view target) {
  auto r = fixtures::rawhttp::Exchange(
      "127.0.0.1", port,
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(fixtures::rawhttp::Response{});
}

// The answer to a script's question about changes, asked now, comes within
// `limit` of `save` (well before the question's own time is up).
bool AnsweredOn(int port, const std::function<void()>& save, std::chrono::seconds limit = 8s) {
  const std::string state = GetFrom(port, std::string(kChangesPath) + "?since=").body;
  auto waiting = std::async(std::launch::async, [&] {
    return GetFrom(port, std::string(kChangesPath) + "?since=" + state);
  });
  save();
  return waiting.wait_for(limit) == std::future_status::ready && waiting.get().body != state;
}

TEST(ServeProgram, SeesSavesItselfAndEndsOnASignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SiteDir site;
    auto c = Child::Start({testing::TplcheckPath(), "-C", site.path(), "--serve", "127.0.0.1:0"},
                          site.path());
    ASSERT_TRUE(c) << c.error().message();
    const int port = c->WaitForAddress();
    ASSERT_NE(port, 0) << c->Stderr();
    EXPECT_TRUE(AnsweredOn(port, [&] {
      site.Save("web/tpl/home.html", site.Read("web/tpl/home.html") + "<p>{{.x}\n");
    }));
    EXPECT_EQ(GetFrom(port, "/").status, 500);
    const std::string err = c->Stderr();
    const std::string problem = site.path() + "/web/tpl/home.html:19:8: error: ";
    EXPECT_NE(err.find(problem), std::string::npos) << err;
    EXPECT_EQ(err.find(problem), err.rfind(problem)) << err;

    c->Signal(sig);
    EXPECT_EQ(c->Wait(10s).value_or(-1), 0) << c->Stderr();
  }
}

TEST(ServeProgram, ASavedDataFileIsAChangeToo) {
  SiteDir site;
  site.Save("page.json", R"({"articles": [{"ID": 1, "Title": "Prvo", "Slug": "p"}]})");
  auto c = Child::Start({testing::TplcheckPath(), "--serve", "127.0.0.1:0", "--data", "page.json"},
                        site.path());
  ASSERT_TRUE(c) << c.error().message();
  const int port = c->WaitForAddress();
  ASSERT_NE(port, 0) << c->Stderr();
  EXPECT_NE(GetFrom(port, "/").body.find(">Prvo</a>"), std::string::npos);
  EXPECT_TRUE(AnsweredOn(port, [&] {
    site.Save("page.json", R"({"articles": [{"ID": 1, "Title": "Drugo", "Slug": "p"}]})");
  }));
  EXPECT_NE(GetFrom(port, "/1/p").body.find("<h1>Drugo</h1>"), std::string::npos);
}

}  // namespace
}  // namespace tplcheck
