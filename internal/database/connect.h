// The database handle of one page request.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/sql/sql.h"

namespace database {

// The PostgreSQL server's port on this machine.
inline constexpr int port = 5432;

// The environment variable that holds the database password; unset means
// an empty password. It is read on every Connect.
inline constexpr char kPasswordVariable[] = "QUELLBROOK_DB_PASSWORD";

// The connection string for `password`: "host=localhost port=5432
// user=quellbrook password='...' dbname=quellbrookweb sslmode=disable",
// with a backslash before each single quote or backslash of the password
// so that it reaches the server unchanged.
std::string PsqlInfo(std::string_view password);

// Opens a handle on the article database with the password setting. It does
// not contact the server: the first statement connects, and reports a
// failure to. The caller owns the handle and closes it. The password is
// never logged nor put into a failure text.
base::Result<sql::DB> Connect();

// Closes `db` later on this thread: at its next Connect, just before that
// connects, or before the thread waits (base::Defer), whichever comes
// first. A page's session ended just before the next page connects costs
// that page less than one ended as its own answer went out; a thread that
// serves no next page meanwhile ends it within about a millisecond.
void CloseLater(sql::DB db);

}  // namespace database
