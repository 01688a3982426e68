#include "tests/e2e/site_db.h"

#include <ctime>

#include "tests/e2e/web_process.h"
#include "tests/fixtures/articles_schema.h"

namespace e2e {

base::Result<std::unique_ptr<fixtures::PgServer>> StartSiteDatabase(std::string password,
                                                                    std::string timezone) {
  if (PortAccepts(5432))
    return base::Fail(
        "127.0.0.1:5432 is already taken by another program; run the end-to-end "
        "tests in a network namespace of their own (as root they do so themselves)");
  fixtures::PgServer::Options options;
  options.port = 5432;
  options.auth = "scram-sha-256";
  options.password = std::move(password);
  options.timezone = std::move(timezone);
  auto pg = fixtures::PgServer::Create(std::move(options));
  if (!pg) return pg;
  auto made = (*pg)->Psql(fixtures::ArticlesSchema() + "grant select on articles to quellbrook;");
  if (!made) return std::unexpected(made.error());
  return pg;
}

std::string NoonZone() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  // At 09:xx UTC east is 3, giving "Etc/GMT-3"; at 23:xx it is -11, giving "Etc/GMT+11". Local
  // time is 12:xx in both.
  int east = 12 - utc.tm_hour;  // hours east of UTC, -11 to 12
  // The Etc names count the other way round: Etc/GMT-3 is three hours east.
  if (east == 0) return "Etc/GMT";
  return east > 0 ? "Etc/GMT-" + std::to_string(east) : "Etc/GMT+" + std::to_string(-east);
}

std::string SqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A quote is doubled: O'x becomes 'O''x'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace e2e
