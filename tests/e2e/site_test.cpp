// The real program against a real database: start-up, the router over the
// wire, the two pages, their failures, and many requests at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/e2e/site_db.h"
#include "tests/e2e/web_process.h"
#include "tests/fixtures/raw_http.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Set as the role's password in the database and passed to the program through its environment.
// The text is unusual enough that finding it in an answer or a log can only mean a leak.
constexpr const char* kPassword = "pw-7f3a-marker-e2e";
const std::string kPasswordEnv = std::string("QUELLBROOK_DB_PASSWORD=") + kPassword;

// Minimal pages that show every field, so tests can read what a page got.
const std::map<std::string, std::string> kPlainPages = {
    {"web/tpl/layout.html", R"({{define "top"}}<!DOCTYPE html><title>{{.title}}</title>{{end}})"},
    {"web/tpl/home.html",
     R"({{define "homeHTML"}}{{template "top" .}}{{range .articles}}
<li>{{.ID}}|{{.Title}}|{{.Slug}}|{{.SourceName}}|{{.FormatedCreatedAt}}</li>{{else}}
<p>none</p>{{end}}{{end}})"},
    {"web/tpl/article.html",
     R"({{define "articleHTML"}}{{template "top" .}}<h1>{{.article.Title}}</h1><div>{{.article.Content}}</div>{{end}})"},
};

// The plain pages less one file, to start the program with a template missing. A name that is not
// in the map removes nothing, so it must match a key exactly.
std::map<std::string, std::string> Without(std::string file) {
  auto files = kPlainPages;
  files.erase(file);
  return files;
}

// One private PostgreSQL on the fixed port for the whole program.
class Site : public ::testing::Test {
 protected:
  // The zone is picked once, before the server starts, and StartWeb passes the same one as TZ.
  // Database and program therefore agree on which day it is. When the start fails pg_ stays null,
  // which SetUp checks.
  static void SetUpTestSuite() {
    zone_ = NoonZone();
    auto pg = StartSiteDatabase(kPassword, zone_);
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = pg->release();
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(pg_, nullptr);
    // A test that stops the server and then fails an assertion leaves it down, so it is started
    // again here. The truncate that follows gives each test an empty table.
    if (!pg_->running()) {
      ASSERT_TRUE(pg_->Start());
    }
    pg_->PsqlOrFail("truncate articles");
  }

  // Adds an article created `age` ago (an SQL interval).
  static void Insert(std::int64_t id, std::string_view title, std::string_view slug,
                     std::string_view content = "Dovoljno dug sadrzaj clanka.",
                     std::int64_t source = 1, std::string_view age = "5 minutes",
                     std::string_view url = "https://www.klix.ba/x") {
    // The values follow the table's column order: id, title, content, slug, address, source,
    // creation time. That differs from the parameter order, where slug comes before content. The
    // age is subtracted from the database's own clock at the moment of the insert.
    pg_->PsqlOrFail("insert into articles values (" + std::to_string(id) + ", " + SqlText(title) +
                    ", " + SqlText(content) + ", " + SqlText(slug) + ", " + SqlText(url) + ", " +
                    std::to_string(source) + ", now() - interval " + SqlText(age) + ")");
  }

  // Gives null after a failed start, having recorded a non-fatal failure, so a caller has to
  // assert on the pointer before using it. The password and zone are added to whatever environment
  // the caller set.
  static std::unique_ptr<WebProcess> StartWeb(WebProcess::Options options) {
    options.env.push_back(kPasswordEnv);
    options.env.push_back("TZ=" + zone_);
    auto web = WebProcess::Start(std::move(options));
    EXPECT_TRUE(web) << web.error().message();
    return web ? std::move(*web) : nullptr;
  }

  // A failed exchange is recorded and yields an empty Response with status 0, so the caller's own
  // status check fails too instead of reading a missing value.
  static Response Get(std::string_view target, std::string_view method = "GET") {
    auto r = Fetch(method, target);
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    return r ? *r : Response{};
  }

  static void ExpectErrorAnswer(const Response& r, int status, std::string_view body) {
    EXPECT_EQ(r.status, status) << r.raw;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << r.raw;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << r.raw;
    EXPECT_EQ(r.body, body) << r.raw;
  }

  static fixtures::PgServer* pg_;
  static std::string zone_;
};
fixtures::PgServer* Site::pg_ = nullptr;
std::string Site::zone_;

// One line in the standard log format.
const RE2 kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");

TEST_F(Site, StartUpPrintsTheTemplatesAndNothingElse) {
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  EXPECT_EQ(web->Stdout(),
            "Template found:  web/tpl/article.html\n"
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/tpl/layout.html\n");
  EXPECT_EQ(Get("/").status, 200);
  EXPECT_EQ(web->Stderr(), "");
}

TEST_F(Site, ASecondInstanceEndsWithTheFatalLine) {
  auto first = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(first);
  // This instance cannot get the port, so the test must not wait for it to be ready; it waits for
  // the exit instead.
  auto second = StartWeb({.files = kPlainPages, .wait_ready = false});
  ASSERT_TRUE(second);
  auto status = second->Wait(10s);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 1);
  // The template list is the same as the first instance's, so the templates are read before the
  // port is bound.
  EXPECT_EQ(second->Stdout(), first->Stdout());
  const std::string err = second->Stderr();
  // The dot does not match a newline, so a full match means exactly one log line.
  EXPECT_TRUE(RE2::FullMatch(err, kLogLine)) << err;
  EXPECT_TRUE(err.ends_with(" listen tcp 127.0.0.1:8080: bind: address already in use\n")) << err;
  EXPECT_EQ(Get("/").status, 200) << "the first instance goes on serving";
}

// The test holds the web port itself with a listening socket, which the harness must notice and
// name in its error.
TEST_F(Site, TheHarnessRefusesATakenPortInsteadOfWaiting) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier tests' connections linger
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kWebPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto web = WebProcess::Start({.files = kPlainPages});
  // Closed before the assertions, because a failing ASSERT returns at once and would leave the
  // port taken for the tests that follow.
  close(fd);
  ASSERT_FALSE(web);
  EXPECT_NE(web.error().message().find("127.0.0.1:8080 is already taken"), std::string::npos)
      << web.error().message();
}

TEST_F(Site, RouterOverTheWire) {
  Insert(42, "Naslov", "some-title");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A path that cleaning changes is redirected, with its query and its escapes kept: "/42/./a%20b"
  // goes to "/42/a%20b" although no such article exists, so the redirect comes before any lookup.
  // An escaped slash does not count as part of a slug, and a trailing slash or a negative id
  // matches no route.
  const Case cases[] = {
      {"//42/some-title", 301, "/42/some-title"},
      {"/42/./some-title?q=1", 301, "/42/some-title?q=1"},
      {"/a/../42/some-title", 301, "/42/some-title"},
      {"/x/..", 301, "/"},
      {"/42/./a%20b", 301, "/42/a%20b"},
      {"/42/some-title", 200, ""},
      {"/42/some-title/", 404, ""},
      {"/42", 404, ""},
      {"/abc/x", 404, ""},
      {"/-1/x", 404, ""},
      {"/index.html", 404, ""},
      {"/42/a%2Fb", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(r.headers.Get("Location"), c.location) << c.target;
      EXPECT_EQ(r.body, "") << c.target;
    }
    if (c.status == 404) {
      ExpectErrorAnswer(r, 404, "404 page not found\n");
    }
  }
  // The asterisk form names the server, not a path: never redirected.
  const Response options = Get("*", "OPTIONS");
  EXPECT_EQ(options.status, 200) << options.raw;
  EXPECT_EQ(options.headers.Get("Content-Length"), "0") << options.raw;
  EXPECT_FALSE(options.headers.Has("Location")) << options.raw;
  EXPECT_EQ(Get("*").status, 400);
}

// The program's own time-outs, side by side so that the case takes one
// read time-out (15 s): a request may take up to it to arrive, a client
// that sends nothing is closed after it, and so is one that goes quiet
// after an answer.
TEST_F(Site, ReadAndIdleTimeOuts) {
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  auto connect = [] {
    auto c = fixtures::rawhttp::Client::Connect("127.0.0.1", kWebPort);
    EXPECT_TRUE(c) << c.error().message();
    return c;
  };
  auto paused = connect();
  auto silent = connect();
  auto idle = connect();
  ASSERT_TRUE(paused && silent && idle);
  ASSERT_TRUE(idle->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"));
  const auto first = idle->ReadResponse();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);

  std::thread pausing([&] {
    ASSERT_TRUE(paused->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1"));
    std::this_thread::sleep_for(6s);
    ASSERT_TRUE(paused->Send(":8080\r\n\r\n"));
    const auto r = paused->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<p>none</p>"), std::string::npos) << r->raw;
  });
  for (auto* client : {&*silent, &*idle}) {
    std::string received;
    EXPECT_TRUE(client->WaitClosed(25s, &received));
    EXPECT_EQ(received, "");
  }
  pausing.join();
}

TEST_F(Site, HomePageListsTodaysArticlesNewestIdFirst) {
  // Of the four rows only 9 and 7 may appear: 8 has too little content and 3 is from an earlier
  // day. The markup in the title of 7 shows that titles are escaped.
  Insert(7, "Sedmi <b>clanak</b>", "sedmi", "Dovoljno dug sadrzaj.", 2, "5 minutes");
  Insert(9, "Deveti", "deveti", "Dovoljno dug sadrzaj.", 3, "0 minutes");
  Insert(8, "Kratki", "kratki", "kratko", 1, "1 minute");  // 6 characters: not listed
  Insert(3, "Jucerasnji", "jucer", "Dovoljno dug sadrzaj.", 1, "2 days");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  for (std::string_view method : {"GET", "POST", "DELETE"}) {
    Response r = Get("/?x=1", method);
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << method;
    EXPECT_NE(r.body.find("<title>Pocetna</title>"), std::string::npos) << r.body;
    // The two items must be adjacent and end the body, so neither 8 between them nor 3 after them
    // could go unnoticed. The age of 7 may read 5 or 6, as a minute can turn over between the
    // insert and the request.
    EXPECT_TRUE(RE2::PartialMatch(
        r.body, RE2("<li>9\\|Deveti\\|deveti\\|bljesak\\|Prije 0 minuta\\.</li>\n"
                    "<li>7\\|Sedmi &lt;b&gt;clanak&lt;/b&gt;\\|sedmi\\|srpskainfo\\|"
                    "Prije [56] minuta\\.</li>$")))
        << r.body;
  }
  Response head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(Site, EmptyDayStillRendersThePage) {
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  Response r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.ends_with("<p>none</p>")) << r.body;
}

TEST_F(Site, ArticlePageByIdAndSlug) {
  // Mixes CRLF, LF and an empty line: a <br> goes in before each LF, and a CR stays in front of
  // it, as the expected page below spells out.
  Insert(42, "Naslov", "its-slug", "prvi red\r\ndrugi\n\nkraj\n");
  // Reached below through "/99999999999999999999/x": an id too large for 64 bits is looked up as
  // -1. The next row has the largest id that fits, which must still be found as itself.
  Insert(-1, "Minus jedan", "x");
  Insert(9223372036854775807, "Najveci", "x");
  // Old and short, so the home page would leave it out, yet its own page must still serve it.
  Insert(43, "Razmak", "a b", "kratko", 1, "3 days");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  const std::string page =
      "<!DOCTYPE html><title>Naslov</title><h1>Naslov</h1>"
      "<div>prvi red\r<br>\ndrugi<br>\n<br>\nkraj<br>\n</div>";
  const std::string not_found = "sql: no rows in result set\n";
  struct Case {
    std::string target;
    int status;
    std::string body;  // for 200: the title to find
  };
  // Leading zeros do not change the id, while the slug must match exactly, including case. Slugs
  // with bytes the database cannot store are answered as a missing article, not as a server error.
  const Case cases[] = {
      {"/42/its-slug", 200, page},
      {"/0042/its-slug", 200, page},
      {"/00000000000000000000042/its-slug", 200, page},
      {"/42/another-slug", 404, not_found},
      {"/42/Its-slug", 404, not_found},
      {"/42/its-slug%FF", 404, not_found},  // no stored slug holds invalid UTF-8
      {"/42/its-slug%00", 404, not_found},  // nor a NUL
      {"/99999999999999999999/x", 200, "<h1>Minus jedan</h1>"},
      {"/9223372036854775807/x", 200, "<h1>Najveci</h1>"},
      {"/43/a%20b", 200, "<h1>Razmak</h1>"},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    if (c.status == 404) {
      ExpectErrorAnswer(r, 404, c.body);
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << c.target;
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << "\n" << r.body;
  }
  Response head = Get("/42/its-slug", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(Site, UnreadableRowIsAServerErrorNotAMissingPage) {
  // Three rows that exist but cannot be read: a null content, a null time, and a time of infinity,
  // which is no calendar date. The column indexes in the expected texts count from 0, so content
  // is 2 and created_at is 6.
  pg_->PsqlOrFail(
      "insert into articles values (5, 't', null, 'no-content', 'u', 1, now()),"
      " (6, 't', 'c', 'no-time', 'u', 1, null), (7, 't', 'c', 'forever', 'u', 1, 'infinity')");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  ExpectErrorAnswer(Get("/5/no-content"), 500,
                    "sql: Scan error on column index 2, name \"content\": converting NULL to "
                    "string is unsupported\n");
  for (std::string target : {"/6/no-time", "/7/forever"}) {
    Response r = Get(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_TRUE(r.body.starts_with("sql: Scan error on column index 6, name \"created_at\": "))
        << r.body;
  }
}

// The home page is made while its rows arrive. A row that cannot be read
// comes after enough of the page to have gone out, had the page been sent
// as it was made, and still only the failure is seen: whether the render
// wrote every record before it, failed at the first, or read none.
TEST_F(Site, ADayThatFailsPartWayShowsNothingOfThePage) {
  pg_->PsqlOrFail(
      "insert into articles select i, 'Naslov ' || repeat('x', 300), 'Dovoljno dug sadrzaj.',"
      " 's' || i, 'u', 1, now() - interval '5 minutes' from generate_series(2, 400) as i;"
      "insert into articles values (1, null, 'Dovoljno dug sadrzaj.', 's1', 'u', 1, now())");
  const std::string unreadable =
      "sql: Scan error on column index 1, name \"title\": converting NULL to string is "
      "unsupported\n";
  const struct {
    const char* what;
    std::string home;
  } cases[] = {
      {"every record before it rendered", kPlainPages.at("web/tpl/home.html")},
      {"the render fails at the first record",
       R"({{define "homeHTML"}}<p>start</p>{{range .articles}}{{.NoSuchField}}{{end}}{{end}})"},
      {"the render reads no record", R"({{define "homeHTML"}}<p>start</p>{{end}})"},
  };
  for (const auto& c : cases) {
    auto files = kPlainPages;
    files["web/tpl/home.html"] = c.home;
    auto web = StartWeb({.files = files});
    ASSERT_TRUE(web);
    ExpectErrorAnswer(Get("/"), 500, unreadable);
  }

  // Without the broken row the same day is whole, in order.
  pg_->PsqlOrFail("delete from articles where id = 1");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  const Response r = Get("/");
  EXPECT_EQ(r.status, 200);
  std::int64_t previous = 401;
  int rows = 0;
  re2::StringPiece body(r.body);
  std::int64_t id = 0;
  while (RE2::FindAndConsume(&body, R"(<li>(\d+)\|)", &id)) {
    EXPECT_EQ(id, previous - 1);
    previous = id;
    ++rows;
  }
  EXPECT_EQ(rows, 399);
}

TEST_F(Site, MissingPageTemplates) {
  Insert(42, "Naslov", "its-slug");
  {
    // Each block's process is destroyed before the next one starts, since they all need the same
    // port.
    auto web = StartWeb({.files = Without("web/tpl/home.html")});
    ASSERT_TRUE(web);
    ExpectErrorAnswer(Get("/"), 500, "template: \"homeHTML\" is undefined\n");
    EXPECT_EQ(Get("/42/its-slug").status, 200);
  }
  {
    auto web = StartWeb({.files = Without("web/tpl/article.html")});
    ASSERT_TRUE(web);
    ExpectErrorAnswer(Get("/42/its-slug"), 500, "template: \"articleHTML\" is undefined\n");
    // The article is looked up before the template is needed, so a missing article stays a 404
    // even without its page.
    ExpectErrorAnswer(Get("/42/other"), 404, "sql: no rows in result set\n");
    EXPECT_EQ(Get("/").status, 200);
  }
  {
    auto web = StartWeb({.bare = true});
    ASSERT_TRUE(web);
    EXPECT_EQ(web->Stdout(), "");
    ExpectErrorAnswer(Get("/"), 500, "template: \"homeHTML\" is undefined\n");
    ExpectErrorAnswer(Get("/42/its-slug"), 500, "template: \"articleHTML\" is undefined\n");
  }
  {
    auto files = kPlainPages;
    // One file that does not parse costs the whole set: it is still listed as found, but the
    // intact home page is undefined as well.
    files["web/tpl/broken.html"] = "{{if}}";
    auto web = StartWeb({.files = files});
    ASSERT_TRUE(web);
    EXPECT_NE(web->Stdout().find("Template found:  web/tpl/broken.html\n"), std::string::npos);
    ExpectErrorAnswer(Get("/"), 500, "template: \"homeHTML\" is undefined\n");
  }
}

TEST_F(Site, RenderFailureAfterOutputAppendsItsText) {
  // The failing field sits inside the range, so without an article for today the page would render
  // without an error.
  Insert(42, "Naslov", "its-slug");
  // Enough of the page comes before the failure that it has gone out,
  // whatever the engine and the server hold back.
  const std::string filler(70000, 'x');
  auto files = kPlainPages;
  files["web/tpl/home.html"] = R"({{define "homeHTML"}}<!DOCTYPE html><p>start</p>)" + filler +
                               R"({{range .articles}}{{.NoSuchField}}{{end}}{{end}})";
  auto web = StartWeb({.files = files});
  ASSERT_TRUE(web);
  Response r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  ASSERT_TRUE(r.body.starts_with("<!DOCTYPE html><p>start</p>" + filler)) << r.raw.substr(0, 300);
  // The opening "<!DOCTYPE html><p>start</p>" is 27 characters, so the tail is just what was
  // written after the filler.
  const std::string tail = r.body.substr(27 + filler.size());
  EXPECT_NE(tail.find("NoSuchField"), std::string::npos) << tail;
  EXPECT_TRUE(tail.ends_with("\n")) << tail;
  // The only newline is the last character, so the error text is a single line.
  EXPECT_EQ(tail.find('\n'), tail.size() - 1) << tail;
  EXPECT_TRUE(RE2::PartialMatch(web->Stderr(), kLogLine)) << "the dropped status is noted";
}

TEST_F(Site, TemplatesNestedTooDeepEndOnlyTheirPage) {
  Insert(42, "Naslov", "its-slug");
  // The home page recurses through one {{if}}{{with}} pair per call, writing
  // at every level, so that the answer has gone out in part when it fails;
  // the article page recurses through forty, from its very start.
  std::string nested = "{{template \"nested\" 1}}";
  for (int i = 0; i < 40; ++i) nested = "{{if 1}}{{with 1}}" + nested + "{{end}}{{end}}";
  auto files = kPlainPages;
  files["web/data/deep.html"] =
      "{{define \"homeHTML\"}}<!DOCTYPE html><p>start</p>{{template \"deep\" 1}}{{end}}\n"
      "{{define \"deep\"}}{{if 1}}{{with 1}}<i>{{printf \"%d<%s>\" . \"x\"}}</i>"
      "{{template \"deep\" 1}}{{end}}{{end}}{{end}}\n"
      "{{define \"articleHTML\"}}{{template \"nested\" 1}}{{end}}\n"
      "{{define \"nested\"}}" +
      nested + "{{end}}\n";
  // The article page fails before it writes anything, as it renders (or, with
  // a sanitizer's larger frames, already as its escaping is worked out).
  const RE2 article_error(
      R"(template: web/data/deep\.html:4: (executing "nested"|"nested" cannot be escaped): )"
      R"(template calls and blocks nested too deep for the stack\n)");
  // On one CPU every page renders on a handler's own thread; on several a
  // page may render on an event loop's, whose larger stack lets the count of
  // calls stop the home page first.
  const RE2 home_on_handler(
      R"(<!DOCTYPE html><p>start</p>(<i>1&lt;x&gt;</i>)+template: web/data/deep\.html:2: )"
      R"(executing "deep": template calls and blocks nested too deep for the stack\n)");
  const RE2 home_anywhere(
      R"(<!DOCTYPE html><p>start</p>(<i>1&lt;x&gt;</i>)+template: web/data/deep\.html:2: )"
      R"(executing "deep": template calls (and blocks nested too deep for the stack|)"
      R"(nested more than 1000 deep)\n)");
  for (bool one_cpu : {true, false}) {
    SCOPED_TRACE(one_cpu ? "one CPU" : "every CPU");
    auto web = StartWeb({.files = files, .one_cpu = one_cpu});
    ASSERT_TRUE(web);
    auto home_whole = [&](const Response& r) {
      return r.status == 200 && RE2::FullMatch(r.body, one_cpu ? home_on_handler : home_anywhere);
    };
    const Response home = Get("/");
    EXPECT_TRUE(home_whole(home)) << home.raw.substr(0, 300) << "..."
                                  << home.raw.substr(std::max<std::size_t>(home.raw.size(), 300) -
                                                     300);
    const Response article = Get("/42/its-slug");
    EXPECT_TRUE(RE2::FullMatch(article.body, article_error)) << article.body;
    ExpectErrorAnswer(article, 500, article.body);

    std::vector<std::thread> clients;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 30; ++t) {
      clients.emplace_back([&, t] {
        auto r = Fetch("GET", t % 2 ? "/42/its-slug" : "/");
        if (!r || !(t % 2 ? r->status == 500 && r->body == article.body : home_whole(*r))) ++wrong;
      });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(web->running());
    EXPECT_TRUE(home_whole(Get("/")));
    EXPECT_EQ(Get("/42/its-slug").body, article.body);
  }
}

TEST_F(Site, ConcurrentRequestsShareTheRouterAndTheTemplateSet) {
  Insert(42, "Naslov", "its-slug");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  const std::string article = Get("/42/its-slug").body;
  std::vector<std::thread> clients;
  // Eight threads make 15 requests each, 120 in all, and count misses in one atomic. The parity of
  // t + i alternates the pages, so neighbouring threads tend to ask for different ones at the same
  // time. Only the article body is compared, because the home page shows an age in minutes that
  // may change during the run.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto r = Fetch("GET", (t + i) % 2 ? "/42/its-slug" : "/");
        if (!r || r->status != 200 || ((t + i) % 2 && r->body != article)) ++wrong;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(web->Stderr(), "");
}

// A page's session outlives its answer only while its thread has more to
// do: with the reader's connection kept open and nothing more asked, the
// program waits, and the session ends.
TEST_F(Site, APagesSessionEndsWhileTheReaderStaysConnected) {
  Insert(42, "Naslov", "its-slug");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);
  auto client = fixtures::rawhttp::Client::Connect("127.0.0.1", kWebPort);
  ASSERT_TRUE(client) << client.error().message();
  const auto sessions = [] {
    return pg_->PsqlOrFail("select count(*) from pg_stat_activity where usename = 'quellbrook'");
  };
  for (const char* target : {"/42/its-slug", "/"}) {
    ASSERT_TRUE(client->Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    const auto r = client->ReadResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200) << target;
    std::string open = sessions();
    for (int i = 0; i < 500 && open != "0\n"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      open = sessions();
    }
    EXPECT_EQ(open, "0\n") << target;
  }
  EXPECT_EQ(web->Stderr(), "");
}

TEST_F(Site, DatabaseDownAndThePasswordNeverShows) {
  Insert(42, "Naslov", "its-slug");
  auto web = StartWeb({.files = kPlainPages});
  ASSERT_TRUE(web);

  ASSERT_TRUE(pg_->Stop());
  // The answers gathered here are entries 0 and 1, with the database down; entries 2 and 3 come
  // from the refused login further on. All four are kept so that the password search at the end
  // covers both kinds of failure.
  std::vector<Response> answers = {Get("/"), Get("/42/its-slug")};
  for (const Response& r : answers) {
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("127.0.0.1"), std::string::npos) << r.body;
    EXPECT_TRUE(r.body.ends_with("\n"));
  }
  ASSERT_TRUE(pg_->Start());

  // A login that the server refuses names the user, never the password.
  pg_->PsqlOrFail("alter role quellbrook password 'something-else'");
  answers.push_back(Get("/"));
  answers.push_back(Get("/42/its-slug"));
  EXPECT_EQ(answers[2].status, 500) << answers[2].raw;
  EXPECT_EQ(answers[3].status, 500) << answers[3].raw;
  // The server is shared by the whole suite, so the password is put back for later tests. The
  // checks before this are non-fatal, so a wrong status does not skip it.
  pg_->PsqlOrFail(std::string("alter role quellbrook password '") + kPassword + "'");

  // The raw bytes are searched, so the status line and headers are covered as well as the body.
  for (const Response& r : answers) EXPECT_EQ(r.raw.find(kPassword), std::string::npos) << r.raw;
  EXPECT_EQ(web->Stdout().find(kPassword), std::string::npos);
  EXPECT_EQ(web->Stderr().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace e2e
