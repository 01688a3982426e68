#include "internal/database/connect.h"

#include <fmt/format.h>

#include <cstdlib>

#include "lib/base/deferred.h"

namespace database {
namespace {

constexpr std::string_view kHost = "localhost";
constexpr std::string_view kUser = "quellbrook";
constexpr std::string_view kDatabase = "quellbrookweb";

// Inside single quotes the connection-string syntax ends the value at an
// unescaped quote and takes the character after a backslash literally.
std::string QuotedValueEscaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string PsqlInfo(std::string_view password) {
  return fmt::format("host={} port={} user={} password='{}' dbname={} sslmode=disable", kHost, port,
                     kUser, QuotedValueEscaped(password), kDatabase);
}

base::Result<sql::DB> Connect() {
  base::RunDeferred();  // a session put off by CloseLater ends before this one begins
  const char* password = std::getenv(kPasswordVariable);
  return sql::DB::Open("postgres", PsqlInfo(password == nullptr ? "" : password));
}

void CloseLater(sql::DB db) {
  base::Defer([db = std::move(db)]() mutable { (void)db.Close(); });
}

}  // namespace database
