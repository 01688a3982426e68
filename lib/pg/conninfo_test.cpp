/*
 * Checks ParseConnInfo from outside: accepted strings field by field, rejected ones by their exact
 * message, and its independence from PG* variables. Every string here names a user, so no result
 * depends on the account that runs the tests.
 */
#include "lib/pg/conninfo.h"

#include <gtest/gtest.h>

namespace pg {
namespace {

struct Case {
  std::string_view dsn;
  std::string host, user, password, dbname;
  int port;
};

TEST(ParseConnInfo, ReadsKeywordValuePairs) {
  const Case cases[] = {
      {"host=localhost port=5432 user=quellbrook password='s3cret' dbname=quellbrookweb "
       "sslmode=disable",
       "localhost", "quellbrook", "s3cret", "quellbrookweb", 5432},
      {"  host = db.local\tport=6000\n user=u  dbname=d ", "db.local", "u", "", "d", 6000},
      {"user=u password=''", "localhost", "u", "", "u", 5432},
      {"user=u password='it\\'s a \\\\ test'", "localhost", "u", "it's a \\ test", "u", 5432},
      {"user=u password='with spaces and = signs'", "localhost", "u", "with spaces and = signs",
       "u", 5432},
      {"user=u password=un\\ quoted", "localhost", "u", "un quoted", "u", 5432},
      {"user=first user=second", "localhost", "second", "", "second", 5432},
      {"user=u password='\\x'", "localhost", "u", "x", "u", 5432},
  };
  for (const Case& c : cases) {
    auto info = ParseConnInfo(c.dsn);
    // ASSERT leaves the test at the first string that fails to parse, since the lines below read
    // through info.
    ASSERT_TRUE(info) << c.dsn << ": " << info.error().message();
    EXPECT_EQ(info->host, c.host) << c.dsn;
    EXPECT_EQ(info->port, c.port) << c.dsn;
    EXPECT_EQ(info->user, c.user) << c.dsn;
    EXPECT_EQ(info->password, c.password) << c.dsn;
    EXPECT_EQ(info->dbname, c.dbname) << c.dsn;
  }
}

TEST(ParseConnInfo, RejectsMalformedStringsWithoutShowingThePassword) {
  // The texts are compared whole, so rewording a message in the parser means changing it here. The
  // two bad ports take different paths: 54x32 is no integer, while 70000 is one outside the range.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"user=u password='hunter2", "unterminated quoted string in connection info string"},
      {"user=u hunter2", "missing \"=\" after \"hunter2\" in connection info string"},
      {"user=u port=54x32", "invalid integer value \"54x32\" for connection option \"port\""},
      {"user=u port=70000", "invalid port number: \"70000\""},
      {"user=u colour=blue", "invalid connection option \"colour\""},
      {"user=u sslmode=sometimes", "invalid sslmode value: \"sometimes\""},
      {"user=u sslmode=require",
       "sslmode value \"require\" is not supported: this client has no TLS"},
  };
  for (const auto& [dsn, text] : cases) {
    auto info = ParseConnInfo(dsn);
    ASSERT_FALSE(info) << dsn;
    EXPECT_EQ(info.error().message(), text) << dsn;
  }
}

// Each variable gets a value that differs from the expected one, so reading any of them would show
// up below. PGSSLMODE=require would even make the parse fail.
TEST(ParseConnInfo, IgnoresTheEnvironment) {
  setenv("PGHOST", "elsewhere", 1);
  setenv("PGPORT", "1", 1);
  setenv("PGUSER", "intruder", 1);
  setenv("PGPASSWORD", "from-env", 1);
  setenv("PGDATABASE", "otherdb", 1);
  setenv("PGSSLMODE", "require", 1);
  auto info = ParseConnInfo("user=u password='' dbname=d");
  // The variables belong to the whole process, so they are removed before the first ASSERT, which
  // could return early and leave them set for later tests.
  for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSSLMODE"}) {
    unsetenv(v);
  }
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->host, "localhost");
  EXPECT_EQ(info->port, 5432);
  EXPECT_EQ(info->user, "u");
  EXPECT_EQ(info->password, "");
  EXPECT_EQ(info->dbname, "d");
  EXPECT_EQ(info->sslmode, "disable");
}

}  // namespace
}  // namespace pg
