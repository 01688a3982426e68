// Connect against a server on the fixed port, with a SCRAM login whose
// password needs escaping in the connection string.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "internal/database/connect.h"
#include "tests/fixtures/pg_server.h"

namespace database {
namespace {

const std::string kPassword = "it's a \\ secret";
// Differs only in the case of the last letter, so it parses like the right one and fails at the
// login itself. Both contain "secre", the piece ExpectNoPasswordIn looks for.
const std::string kWrongPassword = "it's a \\ secreT";

fixtures::PgServer& Server() {
  fixtures::PgServer::Options options;
  options.port = port;
  options.auth = "scram-sha-256";
  options.password = kPassword;
  return fixtures::PgServer::Shared(options);
}

// An absent value removes the variable, which is a different case from setting it to the empty
// string. The next Connect sees the change.
void SetPassword(const std::optional<std::string>& password) {
  if (password) {
    setenv(kPasswordVariable, password->c_str(), 1);
  } else {
    unsetenv(kPasswordVariable);
  }
}

// Logs in through Connect and asks who we are.
base::Result<std::string> CurrentUser() {
  // Connect succeeds even with a wrong password, since it does not contact the server; the login
  // failure comes from a later step, so each one passes its error on.
  auto db = Connect();
  if (!db) return std::unexpected(db.error());
  auto stmt = db->Prepare("select current_user");
  if (!stmt) return std::unexpected(stmt.error());
  std::string user;
  if (auto read = stmt->QueryRow({}).Scan(&user); !read) return std::unexpected(read.error());
  return user;
}

void ExpectNoPasswordIn(const std::string& text) {
  EXPECT_EQ(text.find("secre"), std::string::npos) << text;
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Server().Start().has_value()); }
  void TearDown() override {
    unsetenv(kPasswordVariable);
    ASSERT_TRUE(Server().Start().has_value());
  }
};

TEST_F(ConnectTest, EachConnectLogsInWithThePasswordSettingOfThatMoment) {
  struct Step {
    const char* what;
    std::optional<std::string> password;
    bool logs_in;
  };
  // Right and wrong passwords alternate, so a login or setting kept from an earlier step would
  // show.
  const Step steps[] = {
      {"unset", std::nullopt, false},
      {"the right one, quote and backslash included", kPassword, true},
      {"a wrong one", kWrongPassword, false},
      {"empty", "", false},
      {"the right one again", kPassword, true},
  };
  for (const Step& s : steps) {
    SetPassword(s.password);
    auto user = CurrentUser();
    if (s.logs_in) {
      ASSERT_TRUE(user.has_value()) << s.what << ": " << user.error().message();
      EXPECT_EQ(*user, "quellbrook") << s.what;
    } else {
      ASSERT_FALSE(user.has_value()) << s.what;
      EXPECT_NE(user.error().message().find("password authentication failed"), std::string::npos)
          << s.what << ": " << user.error().message();
      ExpectNoPasswordIn(user.error().message());
    }
  }
}

TEST_F(ConnectTest, WithTheServerDownTheHandleOpensAndTheFirstStatementFails) {
  SetPassword(kPassword);
  // The password is the right one, so only the stopped server can make the statement fail.
  ASSERT_TRUE(Server().Stop().has_value());
  auto db = Connect();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto stmt = db->Prepare("select 1");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_NE(stmt.error().message().find("refused"), std::string::npos) << stmt.error().message();
  ExpectNoPasswordIn(stmt.error().message());
}

}  // namespace
}  // namespace database
