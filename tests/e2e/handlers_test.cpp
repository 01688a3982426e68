// The page handlers without the HTTP server: each closes its database
// handle when it returns, whatever way it returns, so no connection of the
// site's role outlives a request.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "internal/server/server.h"
#include "internal/server/templates.h"
#include "lib/base/deferred.h"
#include "lib/http/recorded_answer.h"
#include "tests/e2e/site_db.h"
#include "tests/fixtures/scripted_pg.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "pw-handlers-e2e";

using PageHandler = void (*)(const server::Site&, http::Answer&, http::Request&);

// A response whose body writes throw, as a failing connection might.
class ThrowingWriter final : public http::Answer {
 public:
  http::Headers& Header() override { return header_; }
  void SetStatus(int) override { written_ = true; }
  bool StatusFixed() const override { return written_; }
  base::Result<> Write(std::string_view) override {
    written_ = true;
    throw std::runtime_error("connection gone");
  }
  base::Result<> End() override { return {}; }

 private:
  http::Headers header_;
  bool written_ = false;
};

class Handlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto pg = StartSiteDatabase(kPassword);
    ASSERT_TRUE(pg) << pg.error().message();
    pg_ = pg->release();
    pg_->PsqlOrFail(
        "insert into articles values (42, 'Naslov', 'Dovoljno dug sadrzaj.', 'its-slug', 'u', 1,"
        " now()), (5, 't', null, 'broken', 'u', 1, now())");
    setenv("QUELLBROOK_DB_PASSWORD", kPassword, 1);

    char dir[] = "/tmp/qb-handlers-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    fs::create_directories(dir_ + "/tpl");
    std::ofstream(dir_ + "/tpl/pages.html")
        << R"({{define "homeHTML"}}<p>{{.title}}</p>{{end}})"
        << R"({{define "articleHTML"}}<h1>{{.article.Title}}</h1>{{end}})";
    base::StringWriter reported;
    const std::vector<std::string> dirs = {dir_ + "/tpl"};
    site_ = new server::Site{.templates = server::loadTemplates(dirs, reported)};
    ASSERT_NE(site_->templates, nullptr);
  }
  static void TearDownTestSuite() {
    delete site_;
    fs::remove_all(dir_);
    delete pg_;
  }

  // Connections of the site's role; a closed one leaves the list once its
  // backend has ended, which takes a moment.
  static std::string OpenConnectionsAfterClose() {
    std::string count;
    for (int i = 0; i < 500; ++i) {
      count = pg_->PsqlOrFail("select count(*) from pg_stat_activity where usename = 'quellbrook'");
      if (count == "0\n") break;
      std::this_thread::sleep_for(10ms);
    }
    return count;
  }

  static fixtures::PgServer* pg_;
  static std::string dir_;
  static const server::Site* site_;
};
fixtures::PgServer* Handlers::pg_ = nullptr;
std::string Handlers::dir_;
const server::Site* Handlers::site_ = nullptr;

// A handler that answers leaves its session to the thread, which ends it
// before it waits (base::RunDeferred, as the server's threads do); one that
// throws ends it on the way out.
TEST_F(Handlers, EveryAnswerAndEveryExceptionClosesTheHandle) {
  struct Case {
    const char* what;
    PageHandler handler;
    http::RouteVars vars;
    int status;  // 0: the writer throws
  };
  const Case cases[] = {
      {"home page", server::rootHandler, {}, 200},
      {"article page", server::articleHandler, {{"id", "42"}, {"slug", "its-slug"}}, 200},
      {"no such article", server::articleHandler, {{"id", "42"}, {"slug", "other"}}, 404},
      {"unreadable row", server::articleHandler, {{"id", "5"}, {"slug", "broken"}}, 500},
      {"home page, write throws", server::rootHandler, {}, 0},
      {"article page, write throws",
       server::articleHandler,
       {{"id", "42"}, {"slug", "its-slug"}},
       0},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.path = "/";
    req.route_vars = c.vars;
    if (c.status == 0) {
      ThrowingWriter w;
      EXPECT_THROW(c.handler(*site_, w, req), std::runtime_error) << c.what;
    } else {
      http::RecordedAnswer w;
      c.handler(*site_, w, req);
      EXPECT_EQ(w.status(), c.status) << c.what << ": " << w.body();
    }
    base::RunDeferred();
    EXPECT_EQ(OpenConnectionsAfterClose(), "0\n") << c.what;
  }
}

// A database session that breaks after the query began, or a result that
// ends before its CommandComplete, is a server failure on both pages: a
// missing article (404) or an empty day it must never pass for. The
// database on 5432 is a scripted one here, which the site reaches as it
// reaches the real one.
TEST(HandlersOnABrokenSession, AnswerWithTheFailuresText) {
  using fixtures::ScriptedPg;
  struct Case {
    const char* what;
    char after_bind;  // E: a FATAL error, X: the socket closes, Z: ready at once
    std::string_view text;
  };
  const Case cases[] = {
      {"FATAL while rows are awaited", 'E',
       "pg: terminating connection due to administrator command"},
      {"socket closed while rows are awaited", 'X',
       "pg: server closed the connection unexpectedly"},
      {"result without CommandComplete", 'Z',
       "pg: server ended the result without CommandComplete"},
  };
  for (const Case& c : cases) {
    ScriptedPg db(
        [&c](pg::Wire& wire, int fd) {
          ScriptedPg::LogIn(wire, fd);
          if (!ScriptedPg::AnswerPrepare(wire, 2)) return;  // the run came with it
          ScriptedPg::Send(wire, '2', "");                  // BindComplete
          if (c.after_bind == 'E') {
            ScriptedPg::Fatal(wire, "terminating connection due to administrator command");
          } else if (c.after_bind == 'Z') {
            ScriptedPg::Send(wire, 'Z', "I");
            ScriptedPg::AnswerReleasesUntilTerminate(wire);
          }
        },
        5432);
    struct Page {
      const char* name;
      PageHandler handler;
      http::RouteVars vars;
    };
    const Page pages[] = {
        {"home page", server::rootHandler, {}},
        {"article page", server::articleHandler, {{"id", "42"}, {"slug", "its-slug"}}},
    };
    for (const auto& [page, handler, vars] : pages) {
      http::Request req;
      req.path = "/";
      req.route_vars = vars;
      http::RecordedAnswer w;
      handler(server::Site{}, w, req);
      EXPECT_EQ(w.status(), 500) << c.what << ", " << page;
      EXPECT_EQ(w.body(), std::string(c.text) + "\n") << c.what << ", " << page;
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

}  // namespace
}  // namespace e2e
