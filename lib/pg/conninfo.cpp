/*
 * Turns a connection string into a ConnInfo in one pass from left to right. ParseConnInfo cuts out
 * a key and its unescaped value and hands the pair to Set, which checks and stores it; the first
 * failure ends the parse. Only after the whole string is read are an empty user and then an empty
 * dbname filled in.
 */
#include "lib/pg/conninfo.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace pg {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The number must use up the whole text: "54x32" fails because from_chars stops at the x, and a
// value too large for int fails through ec. 70000 parses and then fails the range check. An empty
// value selects the default port.
base::Result<int> ParsePort(const std::string& text) {
  if (text.empty()) return 5432;
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail("invalid integer value \"" + text + "\" for connection option \"port\"");
  }
  if (port < 1 || port > 65535) return base::Fail("invalid port number: \"" + text + "\"");
  return port;
}

// A failed lookup, a missing entry or one too large for buf all give an empty string, which
// ParseConnInfo turns into a failure.
std::string OsUserName() {
  char buf[1024];
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return {};
}

// A repeated key overwrites the earlier value, so the last one wins.
base::Result<> Set(ConnInfo& info, std::string_view key, std::string value) {
  if (key == "host") {
    info.host = value.empty() ? "localhost" : std::move(value);
  } else if (key == "port") {
    auto port = ParsePort(value);
    if (!port) return std::unexpected(port.error());
    info.port = *port;
  } else if (key == "user") {
    info.user = std::move(value);
  } else if (key == "password") {
    info.password = std::move(value);
  } else if (key == "dbname") {
    info.dbname = std::move(value);
  } else if (key == "sslmode") {
    if (value == "disable" || value == "allow" || value == "prefer") {
      info.sslmode = std::move(value);
    } else if (value == "require" || value == "verify-ca" || value == "verify-full") {
      return base::Fail("sslmode value \"" + value + "\" is not supported: this client has no TLS");
    } else {
      return base::Fail("invalid sslmode value: \"" + value + "\"");
    }
  } else {
    return base::Fail("invalid connection option \"" + std::string(key) + "\"");
  }
  return {};
}

}  // namespace

base::Result<ConnInfo> ParseConnInfo(std::string_view dsn) {
  ConnInfo info;
  std::size_t i = 0;
  const std::size_t n = dsn.size();
  auto skip_space = [&] {
    while (i < n && IsSpace(dsn[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i == n) break;
    const std::size_t key_start = i;
    while (i < n && dsn[i] != '=' && !IsSpace(dsn[i])) ++i;
    const std::string_view key = dsn.substr(key_start, i - key_start);
    skip_space();
    if (i == n || dsn[i] != '=') {
      return base::Fail("missing \"=\" after \"" + std::string(key) +
                        "\" in connection info string");
    }
    ++i;
    // White space after "=" is skipped too, so "user= dbname=d" reads "dbname=d" as the user; an
    // empty value in front of another pair has to be written ''.
    skip_space();
    std::string value;
    if (i < n && dsn[i] == '\'') {
      ++i;
      while (true) {
        if (i == n) return base::Fail("unterminated quoted string in connection info string");
        if (dsn[i] == '\\') {
          // A backslash at the very end adds nothing; the next turn finds i == n and reports the
          // open quote.
          if (++i < n) value += dsn[i++];
          continue;
        }
        if (dsn[i] == '\'') {
          ++i;
          break;
        }
        value += dsn[i++];
      }
    } else {
      while (i < n && !IsSpace(dsn[i])) {
        if (dsn[i] == '\\') {
          if (++i < n) value += dsn[i++];
          continue;
        }
        value += dsn[i++];
      }
    }
    if (auto ok = Set(info, key, std::move(value)); !ok) return std::unexpected(ok.error());
  }
  // The user comes first because dbname copies the resolved name.
  if (info.user.empty()) info.user = OsUserName();
  if (info.user.empty()) return base::Fail("could not determine the PostgreSQL user name");
  if (info.dbname.empty()) info.dbname = info.user;
  return info;
}

}  // namespace pg
