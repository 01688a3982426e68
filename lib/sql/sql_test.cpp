#include "lib/sql/sql.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pg/types.h"
#include "lib/pg/wire.h"
#include "lib/sql/convert.h"
#include "tests/fixtures/scripted_pg.h"

namespace sql {
namespace {

TEST(Quote, EscapesQuotesBackslashesControlsAndMalformedUtf8) {
  // The NUL case passes its length, 6, because a view built from a plain literal would stop at the
  // NUL. Valid UTF-8 stays readable, while malformed input is escaped byte by byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"title", R"("title")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string_view("nul\0x\x7f", 6), R"("nul\x00x\x7f")"},
      {"čćž", "\"čćž\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is no character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::Quote(in), out) << in;
}

TEST(ConvertInto, StoresTextValuesByDestinationType) {
  const pg::Column int8{"id", pg::kInt8Oid}, text{"title", pg::kTextOid},
      tstz{"created_at", pg::kTimestamptzOid}, ts{"created_at", pg::kTimestampOid};
  const pg::SessionZone zone("Europe/Sarajevo");
  std::int64_t i = 0;
  std::string s;
  timeutil::Time t;

  ASSERT_TRUE(detail::ConvertInto(int8, "-9223372036854775808", zone, &i));
  EXPECT_EQ(i, INT64_MIN);
  ASSERT_TRUE(detail::ConvertInto(text, "+12", zone, &i));
  EXPECT_EQ(i, 12);
  ASSERT_TRUE(detail::ConvertInto(text, "", zone, &s));
  EXPECT_EQ(s, "");
  ASSERT_TRUE(detail::ConvertInto(tstz, "2021-12-25 08:03:09+01", zone, &t));
  EXPECT_EQ(t.zone_name, "Europe/Sarajevo");
  ASSERT_TRUE(detail::ConvertInto(ts, "2021-12-25 08:03:09", zone, &t));
  EXPECT_EQ(t.zone_name, "UTC");

  const struct {
    pg::Column col;
    std::optional<std::string_view> value;
    Dest dest;
    std::string_view reason;
  } failures[] = {
      {int8, std::nullopt, &i, "converting NULL to int is unsupported"},
      {text, std::nullopt, &s, "converting NULL to string is unsupported"},
      {tstz, std::nullopt, &t,
       "unsupported Scan, storing value of type NULL into type timeutil::Time"},
      {tstz, "infinity", &t,
       "unsupported Scan, storing value \"infinity\" of type timestamptz into type timeutil::Time"},
      {ts, "-infinity", &t,
       "unsupported Scan, storing value \"-infinity\" of type timestamp into type timeutil::Time"},
      {text, "2021-12-25 08:03:09+01", &t,
       "unsupported Scan, storing value \"2021-12-25 08:03:09+01\" of type text into type "
       "timeutil::Time"},
      {text, "abc", &i, "converting value \"abc\" of type text to int64: invalid syntax"},
      {{"x", 1700}, "1.5", &i, "converting value \"1.5\" of type numeric to int64: invalid syntax"},
      {int8, "9223372036854775808", &i,
       "converting value \"9223372036854775808\" of type int8 to int64: value out of range"},
      {int8, "", &i, "converting value \"\" of type int8 to int64: invalid syntax"},
      {int8, "+-1", &i, "converting value \"+-1\" of type int8 to int64: invalid syntax"},
      {int8, "7", static_cast<std::int64_t*>(nullptr), "no destination given"},
  };
  for (const auto& f : failures) {
    auto ok = detail::ConvertInto(f.col, f.value, zone, f.dest);
    ASSERT_FALSE(ok) << f.reason;
    EXPECT_EQ(ok.error().message(), f.reason);
  }
}

TEST(DBOpen, NeedsAKnownDriverButNoServer) {
  auto db = DB::Open("postgres", "host=127.0.0.1 port=1 user=nobody");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());  // idempotent
  auto closed = db->Prepare("select 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sql: database is closed");

  auto unknown = DB::Open("mysql", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sql: no driver named \"mysql\"; postgres is the only one");
}

using fixtures::ScriptedPg;

TEST(Retries, AStepOnUnusableConnectionsRunsThreeTimesThenReportsBadConnection) {
  // The script runs once for each connection. Login works, but the Prepare that follows is met by
  // a FATAL error, so the step fails on each new session.
  ScriptedPg server([](pg::Wire& wire, int fd) {
    ScriptedPg::LogIn(wire, fd);
    ScriptedPg::ReadUntilSync(wire);
    ScriptedPg::Fatal(wire, "terminating connection due to administrator command");
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  ASSERT_FALSE(stmt);
  // Once the attempts are used up, the general error takes the place of the server's text.
  EXPECT_EQ(stmt.error().message(), kErrBadConn);
  EXPECT_EQ(server.connections(), 3);
}

TEST(Retries, AFailureToOpenAConnectionIsReportedAtOnce) {
  ScriptedPg server([](pg::Wire& wire, int fd) {
    // The startup message is read but never answered with a login, so the failure belongs to
    // opening the connection and not to a step on an open one. It keeps the server's text and is
    // not retried.
    ScriptedPg::ReadStartup(fd);
    ScriptedPg::Fatal(wire, "the database system is starting up");
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message(), "pg: the database system is starting up");
  EXPECT_EQ(server.connections(), 1);
}

TEST(Retries, AServerThatClosesMidStepIsRetriedOnANewConnection) {
  std::atomic<int> served{0};
  ScriptedPg server([&served](pg::Wire& wire, int fd) {
    ScriptedPg::LogIn(wire, fd);
    // The counter is shared by the connections, so only the first one hangs up and the second
    // answers normally.
    if (++served == 1) {
      ScriptedPg::ReadUntilSync(wire);
      return;  // closes without a word
    }
    ScriptedPg::AnswerPrepare(wire, 0);
    ScriptedPg::AnswerReleasesUntilTerminate(wire);
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  ASSERT_TRUE(stmt) << stmt.error().message();
  EXPECT_EQ(server.connections(), 2);
}

// What the server says after a statement is prepared and its run has
// begun: the run step is tried again on an unusable session, fetching is
// not, and a result cut short is a failure, never fewer rows.
TEST(Fetching, ASessionThatBreaksKeepsItsTextAndAResultCutShortFails) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    // Sent after the Bind: D a row, C complete, Z ready, s suspended, E a
    // FATAL error and the end of the session, X the end without a word.
    std::string after_bind;
    bool bind_completes;
    int rows;
    std::string_view failure;
    int connections;
  } cases[] = {
      {"FATAL before the first row", "E", true, 0,
       "pg: terminating connection due to administrator command", 1},
      {"FATAL after the first row", "DE", true, 1,
       "pg: terminating connection due to administrator command", 1},
      {"socket closed before the first row", "X", true, 0,
       "pg: server closed the connection unexpectedly", 1},
      {"socket closed after the first row", "DX", true, 1,
       "pg: server closed the connection unexpectedly", 1},
      {"ready without CommandComplete", "Z", true, 0,
       "pg: server ended the result without CommandComplete", 1},
      {"row, then ready without CommandComplete", "DZ", true, 1,
       "pg: server ended the result without CommandComplete", 1},
      {"suspended", "DsZ", true, 1, "pg: server sent PortalSuspended instead of CommandComplete",
       1},
      {"complete", "DDCZ", true, 2, "", 1},
      {"FATAL instead of BindComplete, every time", "E", false, 0, kErrBadConn, 3},
  };
  for (const Case& c : cases) {
    for (const bool single_row : {false, true}) {
      ScriptedPg server([&c](pg::Wire& wire, int fd) {
        ScriptedPg::LogIn(wire, fd);
        // A retry prepares the statement on its new session with the run.
        if (!ScriptedPg::AnswerPrepare(wire, 0, 1) && !ScriptedPg::ReadUntilSync(wire)) return;
        if (c.bind_completes) ScriptedPg::Send(wire, '2', "");
        for (char type : c.after_bind) {
          switch (type) {
            case 'D':
              ScriptedPg::Send(wire, 'D', "\0\1\0\0\0\1x"s);
              break;
            case 'E':
              ScriptedPg::Fatal(wire, "terminating connection due to administrator command");
              return;
            case 'X':
              return;
            case 'C':
              ScriptedPg::Send(wire, 'C', "SELECT 2\0"s);
              break;
            case 'Z':
              ScriptedPg::Send(wire, 'Z', "I");
              break;
            default:
              ScriptedPg::Send(wire, type, "");
          }
        }
        ScriptedPg::AnswerReleasesUntilTerminate(wire);
      });
      auto db = DB::Open("postgres", server.Dsn());
      ASSERT_TRUE(db);
      auto stmt = db->Prepare("select x");
      ASSERT_TRUE(stmt) << stmt.error().message();
      const std::string what = std::string(c.what) + (single_row ? ", single row" : ", cursor");
      std::string failure;
      int rows = 0;
      if (single_row) {
        std::string x;
        auto read = stmt->QueryRow({}).Scan(&x);
        if (!read) failure = read.error().message();
      } else if (auto cursor = stmt->Query({}); !cursor) {
        failure = cursor.error().message();
      } else {
        while (cursor->Next()) ++rows;
        if (auto err = cursor->Err(); !err) failure = err.error().message();
        EXPECT_EQ(rows, c.rows) << what;
      }
      EXPECT_EQ(failure, c.failure) << what;
      EXPECT_EQ(server.connections(), c.connections) << what;
    }
  }
}

// DB::Query sends the run with the prepare, and keeps each step's failure
// and retries: an unusable session met before the statement is prepared
// costs one of the prepare's three attempts, one met after one of the run's.
TEST(PreparedAndRunAtOnce, EachStepKeepsItsFailuresAndItsRetries) {
  using namespace std::string_literals;
  // What each session does with the write that holds the prepare and the
  // run: P the statement prepared (two parameters, one column), F a FATAL
  // error and the end of the session, X the end without a word, R the
  // prepare refused, B the run refused, O the run answered with one row.
  // A session past the list answers like the last one.
  struct Case {
    const char* what;
    std::string sessions;  // one letter, or P and what follows it, per session
    std::initializer_list<std::string_view> args;
    std::string_view failure;
    int connections;
  };
  const Case cases[] = {
      {"answered", "PO", {"1", "a"}, "", 1},
      {"prepare refused", "R", {"1", "a"}, "pg: syntax error at or near \"selec\"", 1},
      {"run refused", "PB", {"x", "a"}, "pg: invalid input syntax for type bigint: \"x\"", 1},
      {"fewer arguments than parameters", "PB", {"1"}, "sql: expected 2 arguments, got 1", 1},
      {"unusable at the prepare every time", "F", {"1", "a"}, kErrBadConn, 3},
      {"closed at the prepare, then answered", "X,PO", {"1", "a"}, "", 2},
      {"unusable at the prepare twice, then answered", "F,F,PO", {"1", "a"}, "", 3},
      {"unusable at the run every time", "PF", {"1", "a"}, kErrBadConn, 3},
      // Three attempts of each step: two of the prepare's, three of the run's.
      {"unusable at the prepare twice, then at the run", "F,F,PF", {"1", "a"}, kErrBadConn, 5},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sessions;
    for (std::size_t from = 0; from <= c.sessions.size();) {
      const std::size_t comma = std::min(c.sessions.find(',', from), c.sessions.size());
      sessions.push_back(c.sessions.substr(from, comma - from));
      from = comma + 1;
    }
    std::atomic<int> served{0};
    std::string first_write;
    ScriptedPg server([&](pg::Wire& wire, int fd) {
      const std::string& plan = sessions[std::min<std::size_t>(served, sessions.size() - 1)];
      ScriptedPg::LogIn(wire, fd);
      std::string types;
      if (!ScriptedPg::ReadUntilSync(wire, &types)) return;
      if (served++ == 0) first_write = types;
      for (char step : plan) {
        switch (step) {
          case 'P':
            ScriptedPg::Send(wire, '1', "");
            ScriptedPg::Send(wire, 't', "\0\2\0\0\0\x14\0\0\0\x19"s);
            ScriptedPg::Send(wire, 'T',
                             "\0\1c\0\0\0\0\0\0\0\0\0\0\x19\xff\xff\xff\xff\xff\xff\0\0"s);
            break;
          case 'F':
            ScriptedPg::Fatal(wire, "terminating connection due to administrator command");
            return;
          case 'X':
            return;
          case 'R':
          case 'B':
            ScriptedPg::Send(wire, 'E',
                             "SERROR\0VERROR\0C42601\0M"s +
                                 (step == 'R' ? "syntax error at or near \"selec\""
                                              : "invalid input syntax for type bigint: \"x\"") +
                                 "\0\0"s);
            ScriptedPg::Send(wire, 'Z', "I");
            break;
          case 'O':
            ScriptedPg::Send(wire, '2', "");
            ScriptedPg::Send(wire, 'D', "\0\1\0\0\0\3one"s);
            ScriptedPg::Send(wire, 'C', "SELECT 1\0"s);
            ScriptedPg::Send(wire, 'Z', "I");
            break;
        }
      }
      // The statement's release, ahead of the next command or alone.
      ScriptedPg::AnswerReleasesUntilTerminate(wire);
    });
    std::string failure, value;
    {
      auto db = DB::Open("postgres", server.Dsn());
      ASSERT_TRUE(db);
      if (auto read = db->QueryRow("selec c from t where i = $1 and s = $2", c.args).Scan(&value);
          !read) {
        failure = read.error().message();
      }
    }
    EXPECT_EQ(failure, c.failure) << c.what;
    EXPECT_EQ(value, failure.empty() ? "one" : "") << c.what;
    EXPECT_EQ(server.connections(), c.connections) << c.what;
    EXPECT_EQ(first_write, "PDBES") << c.what;  // one write, one round trip
  }
}

// The statement of DB::Query is released with its cursor: the release goes
// out ahead of the handle's next command on that session, and the last one
// ends with the session.
TEST(PreparedAndRunAtOnce, TheStatementGoesWithItsCursor) {
  using namespace std::string_literals;
  std::vector<std::string> writes;
  ScriptedPg server([&writes](pg::Wire& wire, int fd) {
    ScriptedPg::LogIn(wire, fd);
    for (std::string types; ScriptedPg::ReadUntilSync(wire, &types); types.clear()) {
      writes.push_back(types);
      if (types == "CS") {
        ScriptedPg::Send(wire, '3', "");  // CloseComplete
        ScriptedPg::Send(wire, 'Z', "I");
        continue;
      }
      ScriptedPg::Send(wire, '1', "");
      ScriptedPg::Send(wire, 't', "\0\0"s);
      ScriptedPg::Send(wire, 'n', "");
      ScriptedPg::Send(wire, '2', "");
      ScriptedPg::Send(wire, 'C', "SELECT 0\0"s);
      ScriptedPg::Send(wire, 'Z', "I");
    }
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    auto rows = db->Query("select", {});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_FALSE(rows->Next());
    EXPECT_TRUE(rows->Err());
  }
  ASSERT_TRUE(db->Close());
  EXPECT_EQ(writes, (std::vector<std::string>{"PDBES", "CS", "PDBES", "CS", "PDBES"}));
  EXPECT_EQ(server.connections(), 1);
}

// Rows kept in an arena stay readable after the cursor moved on and ended:
// short rows, read into it directly, and one longer than a read takes.
TEST(Fetching, TextsOfRowsKeptInAnArenaOutliveTheCursor) {
  using namespace std::string_literals;
  const std::vector<std::string> values = {"prvi", std::string(200'000, 'x') + "kraj", "", "treci"};
  ScriptedPg server([&values](pg::Wire& wire, int fd) {
    ScriptedPg::LogIn(wire, fd);
    ScriptedPg::AnswerPrepare(wire, 0, 1);
    if (!ScriptedPg::ReadUntilSync(wire)) return;
    ScriptedPg::Send(wire, '2', "");
    for (const std::string& v : values) {
      const auto n = static_cast<std::uint32_t>(v.size());
      std::string row = "\0\1"s;
      for (int shift : {24, 16, 8, 0}) row += static_cast<char>(n >> shift & 0xff);
      ScriptedPg::Send(wire, 'D', row + v);
    }
    ScriptedPg::Send(wire, 'C', "SELECT 4\0"s);
    ScriptedPg::Send(wire, 'Z', "I");
    ScriptedPg::AnswerReleasesUntilTerminate(wire);
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  heap::Arena memory;
  std::vector<std::string_view> got;
  {
    auto stmt = db->Prepare("select x");
    ASSERT_TRUE(stmt) << stmt.error().message();
    auto cursor = stmt->Query({});
    ASSERT_TRUE(cursor) << cursor.error().message();
    cursor->KeepIn(memory);
    while (cursor->Next()) {
      std::string_view x;
      ASSERT_TRUE(cursor->Scan(&x));
      got.push_back(x);
    }
    ASSERT_TRUE(cursor->Err());
  }
  ASSERT_EQ(got.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(got[i], values[i]) << i;
}

}  // namespace
}  // namespace sql
