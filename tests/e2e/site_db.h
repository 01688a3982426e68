// The site's database for end-to-end tests: a private PostgreSQL on the
// fixed port 5432 with the role, the database and an empty `articles`
// table, the role's password checked by SCRAM.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "tests/fixtures/pg_server.h"

namespace e2e {

// Fails with a clear text when 5432 is taken. The server's TimeZone is
// `timezone`.
base::Result<std::unique_ptr<fixtures::PgServer>> StartSiteDatabase(std::string password,
                                                                    std::string timezone = "UTC");

// A fixed-offset zone ("Etc/GMT-3") in which it is now about noon: tests of
// the day's articles run there, so that "a few minutes ago" is always today.
std::string NoonZone();

// `s` as an SQL string literal.
std::string SqlText(std::string_view s);

}  // namespace e2e
