/*
 * Checks the exact connection string that PsqlInfo builds, without opening a connection.
 */
#include "internal/database/connect.h"

#include <gtest/gtest.h>

#include <string>

namespace database {
namespace {

TEST(PsqlInfoTest, BuildsTheConnectionStringWithTheQuotedValueEscaped) {
  struct Case {
    std::string password, quoted;
  };
  // A backslash followed by a quote becomes four characters, as each gets its own backslash;
  // spaces and equals signs need only the surrounding quotes.
  const Case cases[] = {
      {"", "''"},           {"s3cret", "'s3cret'"},
      {"it's", "'it\\'s'"}, {"back\\slash", "'back\\\\slash'"},
      {"\\'", "'\\\\\\''"}, {"with space=and equals", "'with space=and equals'"},
      {"šifra", "'šifra'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PsqlInfo(c.password), "host=localhost port=5432 user=quellbrook password=" +
                                        c.quoted + " dbname=quellbrookweb sslmode=disable");
  }
}

}  // namespace
}  // namespace database
