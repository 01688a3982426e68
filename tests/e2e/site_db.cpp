#include "tests/e2e/site_db.h"

#include "tests/e2e/web_process.h"

namespace e2e {

base::Result<std::unique_ptr<testing::PgServer>> StartSiteDatabase(std::string password) {
  if (PortAccepts(5432))
    return base::Fail("127.0.0.1:5432 is already taken by another program; run the end-to-end "
                      "tests in a network namespace of their own (as root they do so themselves)");
  testing::PgServer::Options options;
  options.port = 5432;
  options.auth = "scram-sha-256";
  options.password = std::move(password);
  options.timezone = "UTC";
  auto pg = testing::PgServer::Create(std::move(options));
  if (!pg) return pg;
  auto made = (*pg)->Psql(
      "create table articles (id bigint, title text, content text, slug text,"
      " original_url text, source_id bigint, created_at timestamptz);"
      "grant select on articles to quellbrook;");
  if (!made) return std::unexpected(made.error());
  return pg;
}

std::string SqlText(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out + "'";
}

}  // namespace e2e
