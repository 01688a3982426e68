// The SQL layer and the PostgreSQL client against real servers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lib/pg/auth.h"
#include "lib/pg/conn.h"
#include "lib/pg/conninfo.h"
#include "lib/sql/sql.h"
#include "tests/fixtures/pg_server.h"

namespace sql {
namespace {

using fixtures::PgServer;

// One cluster per login method; the trust one runs in Sarajevo time.
PgServer& Server(const std::string& auth) {
  // The clusters are kept for the whole test process, so tests share tables, sessions and server
  // state. A test that stops a cluster must start it again before it returns.
  static std::map<std::string, std::unique_ptr<PgServer>> servers;
  // Indexing inserts a null pointer the first time a method is asked for. That null is what
  // triggers creation below, so a method no test uses costs no cluster.
  auto& s = servers[auth];
  if (!s) {
    PgServer::Options o;
    o.auth = auth;
    // The password holds a quote and a backslash, the two characters that need escaping inside a
    // quoted connection-string value, so the md5 and scram logins cover that escaping as well.
    o.password = auth == "trust" ? "" : "pa'ss\\word";
    o.timezone = "Europe/Sarajevo";
    auto created = PgServer::Create(o);
    if (!created) {
      ADD_FAILURE() << created.error().message();
      // The function returns a reference, so without a cluster it has nothing to return.
      std::abort();
    }
    s = std::move(*created);
    // Three rows serve the later tests: 7 with ordinary values, one with NULL in each column, and
    // 1 with infinite timestamps that no calendar time can hold. The tests log in as quellbrook,
    // hence the grant.
    s->PsqlOrFail(
        "create table kinds (i bigint, s text, ts timestamptz, t timestamp);"
        "insert into kinds values (7, 'seven', '2021-12-25 08:03:09.123456+01', "
        "'2021-12-25 08:03:09'), (null, null, null, null), (1, 'inf', 'infinity', '-infinity');"
        "grant select on kinds to quellbrook;");
  }
  return *s;
}

// The password goes into the string as given, so the caller supplies it already quoted for a
// connection string, such as '' for an empty one.
std::string WithPassword(const PgServer& s, const std::string& quoted_password) {
  return "host=127.0.0.1 port=" + std::to_string(s.port()) +
         " user=quellbrook password=" + quoted_password + " dbname=quellbrookweb sslmode=disable";
}

// The one text a single-row, single-column query gives, or its failure.
base::Result<std::string> One(DB& db, std::string_view query,
                              std::initializer_list<std::string_view> args = {}) {
  // Failures of the prepare step and of the read come back through the same result, so a test can
  // compare the error text without knowing which step raised it.
  auto stmt = db.Prepare(query);
  if (!stmt) return std::unexpected(stmt.error());
  std::string out;
  if (auto ok = stmt->QueryRow(args).Scan(&out); !ok) return std::unexpected(ok.error());
  return out;
}

// Opening the handle does not contact the server. The login happens at the first statement, and
// that is where tests look for connection errors.
DB Open(const std::string& dsn) { return std::move(*DB::Open("postgres", dsn)); }

// Waits, in bounded steps, until the server lists no backend `pid`.
bool BackendGone(const PgServer& s, const std::string& pid) {
  // The waits add up to at most 200 x 20 ms = 4 s, plus the time psql itself takes. Polling is
  // needed because a backend exits some time after it is told to.
  for (int i = 0; i < 200; ++i) {
    if (s.PsqlOrFail("select count(*) from pg_stat_activity where pid = " + pid) == "0\n") {
      return true;
    }
    usleep(20'000);
  }
  return false;
}

TEST(Login, WorksWithEachMethod) {
  for (const std::string auth : {"trust", "md5", "scram-sha-256"}) {
    DB db = Open(Server(auth).ConnInfo());
    auto user = One(db, "select current_user || '@' || current_database()");
    ASSERT_TRUE(user) << auth << ": " << user.error().message();
    EXPECT_EQ(*user, "quellbrook@quellbrookweb") << auth;
  }
}

TEST(Login, WrongAndEmptyPasswordsGetTheServersMessage) {
  for (const std::string auth : {"md5", "scram-sha-256"}) {
    // Both values reach the server as real login attempts, so the expected text is the server's
    // own message behind the "pg: " prefix.
    for (const std::string password : {"'wrong'", "''"}) {
      DB db = Open(WithPassword(Server(auth), password));
      auto user = One(db, "select current_user");
      ASSERT_FALSE(user) << auth << " " << password;
      EXPECT_EQ(user.error().message(),
                "pg: password authentication failed for user \"quellbrook\"")
          << auth << " " << password;
    }
  }
}

TEST(Login, TheEnvironmentCannotRedirectTheConnection) {
  // Each of these variables is one that libpq would honour. Taking any of them up would break the
  // login or change the user or database that the query reports.
  const std::map<std::string, std::string> env = {
      {"PGHOST", "192.0.2.1"},    {"PGPORT", "1"},
      {"PGUSER", "postgres"},     {"PGPASSWORD", "x"},
      {"PGDATABASE", "postgres"}, {"PGSSLMODE", "require"}};
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
  DB db = Open(Server("scram-sha-256").ConnInfo());
  // The variables must still be set here, because the connection is made by this first statement
  // and not by Open.
  auto who = One(db, "select current_user || '@' || current_database()");
  // They are cleared before the assertions, since a failing ASSERT returns at once and would leave
  // them set for later tests.
  for (const auto& [k, v] : env) unsetenv(k.c_str());
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(*who, "quellbrook@quellbrookweb");
}

TEST(Login, TheSaltedPasswordIsDerivedOncePerProcess) {
  const std::string dsn = Server("scram-sha-256").ConnInfo();
  // The counter covers the process, and an earlier test may already have logged in with this
  // password. The first loop may therefore add one derivation or none, which is why the check is
  // an upper bound.
  const std::uint64_t before = pg::ScramDerivations();
  for (int i = 0; i < 5; ++i) {
    DB db = Open(dsn);
    ASSERT_TRUE(One(db, "select 1"));
  }
  EXPECT_LE(pg::ScramDerivations(), before + 1);
  const std::uint64_t warmed = pg::ScramDerivations();
  // Each round opens a fresh handle and so logs in again. With the derived key already held, five
  // more logins must leave the counter exactly where it was.
  for (int i = 0; i < 5; ++i) {
    DB db = Open(dsn);
    ASSERT_TRUE(One(db, "select 1"));
  }
  EXPECT_EQ(pg::ScramDerivations(), warmed);
}

TEST(Connection, StartupParametersAreTheFixedOnes) {
  // PGTZ is read when a connection is made and would replace the cluster's own time zone in the
  // TimeZone row below.
  unsetenv("PGTZ");
  DB db = Open(Server("trust").ConnInfo());
  const std::pair<std::string_view, std::string_view> want[] = {
      {"show client_encoding", "UTF8"},
      {"show DateStyle", "ISO, MDY"},
      {"show extra_float_digits", "2"},
      {"show TimeZone", "Europe/Sarajevo"},
      {"select application_name from pg_stat_activity where pid = pg_backend_pid()", ""},
      {"select coalesce(ssl::text, 'none') from pg_stat_ssl where pid = pg_backend_pid()", "false"},
  };
  for (const auto& [query, value] : want) {
    auto got = One(db, query);
    ASSERT_TRUE(got) << query << ": " << got.error().message();
    EXPECT_EQ(*got, value) << query;
  }
}

TEST(Connection, ServerDownFailsAtTheFirstStatementWithTheConnectionText) {
  PgServer& s = Server("trust");
  ASSERT_TRUE(s.Stop());
  // Open succeeds although the server is down. The refusal appears only when Prepare needs a
  // connection.
  auto db = DB::Open("postgres", s.ConnInfo());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  // The cluster is shared, so it is started again before the assertions on stmt. If one of them
  // fails, the following tests still find a running server.
  ASSERT_TRUE(s.Start());
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message(), "connection to server at \"127.0.0.1\", port " +
                                        std::to_string(s.port()) + " failed: connection refused");
}

TEST(Connection, IsKeptBetweenStatementsAndEndedByClose) {
  PgServer& s = Server("trust");
  DB db = Open(s.ConnInfo());
  auto pid = One(db, "select pg_backend_pid()::text");
  ASSERT_TRUE(pid) << pid.error().message();
  // An equal backend pid shows that the second statement ran on the same connection. An error
  // result would compare unequal, so it fails here too.
  EXPECT_EQ(One(db, "select pg_backend_pid()::text"), *pid);
  EXPECT_TRUE(db.Close());
  // Close does not wait for the server process to exit, so its disappearance is polled for.
  EXPECT_TRUE(BackendGone(s, *pid));
}

TEST(Connection, ATerminatedBackendIsReplacedByTheRetry) {
  PgServer& s = Server("trust");
  DB db = Open(s.ConnInfo());
  auto pid = One(db, "select pg_backend_pid()::text");
  ASSERT_TRUE(pid) << pid.error().message();
  auto stmt = db.Prepare("select pg_backend_pid()::text");
  ASSERT_TRUE(stmt) << stmt.error().message();

  // The signal comes from a separate psql session, and the call returns before the backend has
  // exited. Without the wait that follows, the next statement could still reach the old process.
  s.PsqlOrFail("select pg_terminate_backend(" + *pid + ")");
  ASSERT_TRUE(BackendGone(s, *pid));
  // The prepared statement runs again on a new connection.
  std::string after;
  // Prepared statements belong to one server session, so the retry has to prepare the text again
  // on the new connection before it can run it. The caller's stmt stays valid throughout.
  ASSERT_TRUE(stmt->QueryRow({}).Scan(&after));
  EXPECT_NE(after, *pid);

  // The second round kills the replacement as well, so that this time the dead connection is met
  // by a new Prepare and not by the run of an existing statement.
  s.PsqlOrFail("select pg_terminate_backend(" + after + ")");
  ASSERT_TRUE(BackendGone(s, after));
  auto again = One(db, "select 'prepared anew'");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "prepared anew");
}

TEST(Scan, ReadsEachKindAndNamesTheColumnOfAFailure) {
  DB db = Open(Server("trust").ConnInfo());
  auto stmt = db.Prepare("select i, s, ts, t from kinds where i = $1");
  ASSERT_TRUE(stmt) << stmt.error().message();
  std::int64_t i;
  std::string s;
  timeutil::Time ts, t;
  ASSERT_TRUE(stmt->QueryRow({"7"}).Scan(&i, &s, &ts, &t));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(s, "seven");
  // The stored 08:03:09+01 is 07:03:09 UTC, which is 1640415789. The offset and zone name come
  // from the session's zone and do not alter the instant.
  EXPECT_EQ(ts.unix_seconds, 1640415789);
  EXPECT_EQ(ts.nanos, 123456000);
  EXPECT_EQ(ts.utc_offset, 3600);
  EXPECT_EQ(ts.zone_name, "Europe/Sarajevo");
  // A timestamp without a zone is read as UTC, so the same clock time 08:03:09 lands 3600 seconds
  // later than the value above.
  EXPECT_EQ(t.unix_seconds, 1640419389);
  EXPECT_EQ(t.zone_name, "UTC");

  // Each query gives (int, text, time); the first column that fails is named.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"select i, s, ts from kinds where i is null",
       "sql: Scan error on column index 0, name \"i\": converting NULL to int is unsupported"},
      {"select 0::bigint, s, ts from kinds where i is null",
       "sql: Scan error on column index 1, name \"s\": converting NULL to string is unsupported"},
      {"select 0::bigint, '', ts from kinds where i is null",
       "sql: Scan error on column index 2, name \"ts\": unsupported Scan, storing value of type "
       "NULL into type timeutil::Time"},
      {"select 0::bigint, '', ts as created_at from kinds where i = 1",
       "sql: Scan error on column index 2, name \"created_at\": unsupported Scan, storing value "
       "\"infinity\" of type timestamptz into type timeutil::Time"},
      {"select 0::bigint, '', t from kinds where i = 1",
       "sql: Scan error on column index 2, name \"t\": unsupported Scan, storing value "
       "\"-infinity\" of type timestamp into type timeutil::Time"},
      {"select s, s, ts from kinds where i = 7",
       "sql: Scan error on column index 0, name \"s\": converting value \"seven\" of type text "
       "to int64: invalid syntax"},
  };
  // Columns are converted from left to right and the first failure ends the scan. The constants
  // 0::bigint and '' let the earlier columns succeed so that a later one is reported, and the name
  // is the one in the result, such as the alias created_at.
  for (const auto& [query, text] : failures) {
    auto q = db.Prepare(query);
    ASSERT_TRUE(q) << query;
    auto ok = q->QueryRow({}).Scan(&i, &s, &ts);
    ASSERT_FALSE(ok) << query;
    EXPECT_EQ(ok.error().message(), text);
  }
}

TEST(Scan, TimestamptzFollowsPgtzAtEachConnection) {
  const std::string dsn = Server("trust").ConnInfo();
  // The instant is 07:03:09 UTC throughout, and only its presentation changes: Kolkata is 5:30
  // ahead, giving 12:33. POSIX zone strings count westward, so -03:30 in the last case means east
  // of UTC, giving 10:33 and an offset of 12600.
  const struct {
    const char* pgtz;
    std::int32_t offset;
    std::string_view zone_name;
    int hour;
  } cases[] = {
      {"Asia/Kolkata", 19800, "Asia/Kolkata", 12},
      {"UTC", 0, "UTC", 7},
      {nullptr, 3600, "Europe/Sarajevo", 8},  // the server's own setting
      {"<+0330>-03:30", 12600, "", 10},       // a zone the time-zone database does not know
  };
  for (const auto& c : cases) {
    if (c.pgtz != nullptr) {
      setenv("PGTZ", c.pgtz, 1);
    } else {
      unsetenv("PGTZ");
    }
    // A new handle for each case forces a new connection, which is when PGTZ is read. An open
    // session would keep the zone it started with.
    DB db = Open(dsn);
    auto stmt = db.Prepare("select ts from kinds where i = 7");
    ASSERT_TRUE(stmt) << stmt.error().message();
    timeutil::Time ts;
    auto ok = stmt->QueryRow({}).Scan(&ts);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ts.unix_seconds, 1640415789) << c.zone_name;
    EXPECT_EQ(ts.utc_offset, c.offset) << c.zone_name;
    EXPECT_EQ(ts.zone_name, c.zone_name);
    EXPECT_EQ(timeutil::ToCivil(ts).hour, c.hour) << c.zone_name;
  }
  unsetenv("PGTZ");
}

// The same text read in one round trip (DB::QueryRow), or its failure.
base::Result<std::string> OneAtOnce(DB& db, std::string_view query,
                                    std::initializer_list<std::string_view> args = {}) {
  std::string out;
  if (auto ok = db.QueryRow(query, args).Scan(&out); !ok) return std::unexpected(ok.error());
  return out;
}

// Prepared and then run, or both in one round trip: the same values and the
// same failures, and the session stays usable after each.
TEST(Query, SingleRowReadsReportNoRowsRunFailuresAndDiscardTheRest) {
  for (auto* one : {&One, &OneAtOnce}) {
    const char* way = one == &One ? "prepared, then run" : "in one round trip";
    DB db = Open(Server("trust").ConnInfo());
    EXPECT_EQ(one(db, "select s from kinds where false", {}).error(), NoRowsError()) << way;
    EXPECT_EQ(one(db, "select x::text from generate_series(1, 1000) x order by x", {}), "1") << way;
    EXPECT_EQ(one(db, "select s from kinds where i = $1", {"abc"}).error().message(),
              "pg: invalid input syntax for type bigint: \"abc\"")
        << way;
    EXPECT_EQ(
        one(db, "select (1 / (x - 3))::text from generate_series(1, 5) x", {}).error().message(),
        "pg: division by zero")  // while the rest was discarded
        << way;
    EXPECT_EQ(one(db, "select s from kinds where i = $1", {}).error().message(),
              "sql: expected 1 arguments, got 0")
        << way;
    EXPECT_EQ(one(db, "select s from kinds where i = $1", {"7", "8"}).error().message(),
              "sql: expected 1 arguments, got 2")
        << way;
    EXPECT_EQ(one(db, "select * from articles", {}).error().message(),
              "pg: relation \"articles\" does not exist")
        << way;
    EXPECT_EQ(one(db, "selec 1", {}).error().message(), "pg: syntax error at or near \"selec\"")
        << way;
    EXPECT_EQ(one(db, "select $1::text", {"still usable"}), "still usable") << way;
    // Every statement before it was released, failed ones included.
    EXPECT_EQ(one(db, "select count(*)::text from pg_prepared_statements", {}), "1") << way;
  }
  EXPECT_EQ(NoRowsError().message(), kErrNoRows);
  EXPECT_EQ(NoRowsError().code(), base::ErrorCode::kNotFound);
}

TEST(Query, StreamsRowsAndClosesEarlyWithTheConnectionReusable) {
  DB db = Open(Server("trust").ConnInfo());
  auto stmt = db.Prepare("select x, repeat('y', 1000) from generate_series(1, $1::int) x");
  ASSERT_TRUE(stmt) << stmt.error().message();
  {
    // About 100 MB of rows are asked for, far more than is read below, so Close meets a result
    // that is still arriving.
    auto rows = stmt->Query({"100000"});
    ASSERT_TRUE(rows) << rows.error().message();
    std::int64_t x = 0, sum = 0;
    std::string y;
    // The count is tested before Next, so exactly ten rows are taken and 1 + ... + 10 = 55.
    for (int k = 0; k < 10 && rows->Next(); ++k) {
      ASSERT_TRUE(rows->Scan(&x, &y));
      sum += x;
    }
    EXPECT_EQ(sum, 55);
    EXPECT_TRUE(rows->Close());
    EXPECT_FALSE(rows->Next());
  }
  // A statement closed while its cursor is open is released once the
  // cursor gives the connection back.
  auto rows = stmt->Query({"3"});
  ASSERT_TRUE(rows);
  // The open cursor must survive this and still deliver its three rows.
  EXPECT_TRUE(stmt->Close());
  std::int64_t n = 0;
  while (rows->Next()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(rows->Err());
  // The view lists only the current session's statements, so a count of 1, the query itself, shows
  // both that the connection was reused and that the closed statement is gone from it.
  EXPECT_EQ(One(db, "select count(*)::text from pg_prepared_statements"), "1");  // only its own
}

// The one text that `statement` gives on `conn`, read through the client.
base::Result<std::string> OneOn(pg::Conn& conn, std::string_view statement,
                                std::span<const std::string_view> params) {
  if (auto ok = conn.StartQuery(statement, params); !ok) return std::unexpected(ok.error());
  pg::Row row;
  std::string out;
  // The loop goes on until the end of the result even after a value is found, because the
  // connection can take its next command only once the result has been read. With several rows the
  // last one would win.
  while (true) {
    auto more = conn.NextRow(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    out = row.fields.at(0).value_or("NULL");
  }
}

TEST(Release, TheServerDropsTheStatementAndTheSessionGoesOn) {
  PgServer& s = Server("trust");
  // The test drives the client directly, since it needs the server-side names of the statements.
  auto info = pg::ParseConnInfo(s.ConnInfo());
  ASSERT_TRUE(info);
  auto conn = pg::Conn::Open(*info);
  ASSERT_TRUE(conn) << conn.error().message();
  auto listed =
      (*conn)->Prepare("select count(*)::text from pg_prepared_statements where name = $1");
  ASSERT_TRUE(listed) << listed.error().message();

  for (int round = 0; round < 3; ++round) {
    auto p = (*conn)->Prepare("select 1");
    ASSERT_TRUE(p) << p.error().message();
    const std::string_view name[] = {p->name};
    EXPECT_EQ(OneOn(**conn, listed->name, name), "1");
    // The release is confirmed by the count of 0 below: the server handles messages in order, so
    // it has dropped the statement before it runs the listing query. Closing a name it does not
    // know is no error in the protocol.
    ASSERT_TRUE((*conn)->CloseStatement(p->name));
    // Several releases in a row, then the next command reads their answers.
    ASSERT_TRUE((*conn)->CloseStatement("never prepared"));
    EXPECT_EQ(OneOn(**conn, listed->name, name), "0");
  }
  ASSERT_TRUE((*conn)->CloseStatement(listed->name));
  auto again = (*conn)->Prepare("select 'prepared after a release'");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(OneOn(**conn, again->name, {}), "prepared after a release");
  EXPECT_FALSE((*conn)->broken());
}

TEST(Query, AFailureWhileFetchingEndsTheCursorWithItsText) {
  DB db = Open(Server("trust").ConnInfo());
  // x = 1 gives 10 / 2 and x = 2 gives 10 / 1, then x = 3 divides by zero, so two rows arrive
  // before the failure.
  auto stmt = db.Prepare("select 10 / (3 - x) from generate_series(1, 5) x");
  ASSERT_TRUE(stmt);
  auto rows = stmt->Query({});
  ASSERT_TRUE(rows);
  std::int64_t v, n = 0;
  while (rows->Next()) {
    ASSERT_TRUE(rows->Scan(&v));
    ++n;
  }
  EXPECT_EQ(n, 2);
  // Next returns false both at the end and on a failure, so Err has to be asked which it was.
  ASSERT_FALSE(rows->Err());
  EXPECT_EQ(rows->Err().error().message(), "pg: division by zero");
  EXPECT_EQ(rows->Scan(&v).error().message(), "sql: Scan called without calling Next");
}

TEST(Query, ASessionEndedWhileRowsArriveGivesTheServersTextAtOnce) {
  PgServer& s = Server("trust");
  // The second case's first row is too long to wait in the server's output
  // buffer, so it reaches the client before the sleep begins.
  const struct {
    const char* what;
    std::string_view query;
    int rows_before;
  } cases[] = {
      {"before the first row", "select pg_sleep(30)::text", 0},
      {"after the first row",
       "select case when x = 1 then repeat('y', 100000) else pg_sleep(30)::text end "
       "from generate_series(1, 2) x",
       1},
  };
  for (const auto& c : cases) {
    for (const bool single_row : {false, true}) {
      const std::string what = std::string(c.what) + (single_row ? ", single row" : ", cursor");
      DB db = Open(s.ConnInfo());
      auto pid = One(db, "select pg_backend_pid()::text");
      ASSERT_TRUE(pid) << pid.error().message();
      auto stmt = db.Prepare(c.query);
      ASSERT_TRUE(stmt) << stmt.error().message();

      // Another session ends this one once its statement sleeps.
      std::thread terminator([&s, &pid] {
        // The waits add up to about 10 s, plus psql's own time, against a sleep of 30 s.
        for (int i = 0; i < 1000; ++i) {
          // The filter on the wait event makes the kill happen only once the query is really
          // sleeping. psql prints "t" when a backend was signalled and nothing when no row
          // matched, in which case the loop tries again.
          if (s.PsqlOrFail("select pg_terminate_backend(pid) from pg_stat_activity where pid = " +
                           *pid + " and wait_event = 'PgSleep'") == "t\n") {
            return;
          }
          usleep(10'000);
        }
        ADD_FAILURE() << "the statement never slept";
      });
      std::string failure;
      int rows = 0;
      if (single_row) {
        std::string value;
        // QueryRow must fail even when its first row has arrived, because the result never
        // completed.
        auto read = stmt->QueryRow({}).Scan(&value);
        if (!read) failure = read.error().message();
      } else {
        auto cursor = stmt->Query({});
        ASSERT_TRUE(cursor) << cursor.error().message();
        while (cursor->Next()) ++rows;
        if (auto err = cursor->Err(); !err) failure = err.error().message();
        EXPECT_EQ(rows, c.rows_before) << what;
      }
      // The thread holds references to pid and s, so it must finish before this round's variables
      // go away.
      terminator.join();
      // Seeing the server's own text, and not the general bad-connection error, shows that a
      // failure while fetching is passed on without a retry.
      EXPECT_EQ(failure, "pg: terminating connection due to administrator command") << what;
      // The handle opens a new connection for its next statement.
      EXPECT_EQ(One(db, "select 'after'"), "after") << what;
    }
  }
}

}  // namespace
}  // namespace sql
