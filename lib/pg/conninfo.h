// ConnInfo: the settings of one PostgreSQL connection, read from a
// keyword/value connection string such as
//   host=localhost port=5432 user=app password='it''s' dbname=app sslmode=disable
// Pairs are separated by white space; a value in single quotes runs to the
// next quote not preceded by a backslash, and a backslash takes the next
// character literally (in quoted and unquoted values alike).
//
// Only the string decides: no PG* environment variable and no password file
// is consulted for these settings.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace pg {

struct ConnInfo {
  std::string host = "localhost";
  int port = 5432;
  std::string user;      // empty: the operating system's user name
  std::string password;  // sent as it is, empty included
  std::string dbname;    // empty: the user name
  std::string sslmode = "disable";
};

// Parses `dsn`. Known keywords: host, port, user, password, dbname, sslmode.
// An sslmode that demands TLS fails, since this client speaks plain TCP.
// Failure texts never contain the password.
base::Result<ConnInfo> ParseConnInfo(std::string_view dsn);

}  // namespace pg
