#include "lib/sql/sql.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "lib/pg/types.h"
#include "lib/pg/wire.h"
#include "lib/sql/convert.h"

namespace sql {
namespace {

TEST(Quote, WritesGoStyleDoubleQuotedText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"title", R"("title")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string_view("nul\0x\x7f", 6), R"("nul\x00x\x7f")"},
      {"čćž", "\"čćž\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is no character
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(detail::Quote(in), out) << in;
}

TEST(ConvertInto, StoresTextValuesByDestinationType) {
  const pg::Column int8{"id", pg::kInt8Oid}, text{"title", pg::kTextOid},
      tstz{"created_at", pg::kTimestamptzOid}, ts{"created_at", pg::kTimestampOid};
  const pg::SessionZone zone("Europe/Sarajevo");
  std::int64_t i = 0;
  std::string s;
  timeutil::Time t;

  ASSERT_TRUE(detail::ConvertInto(int8, "-9223372036854775808", zone, &i));
  EXPECT_EQ(i, INT64_MIN);
  ASSERT_TRUE(detail::ConvertInto(text, "+12", zone, &i));
  EXPECT_EQ(i, 12);
  ASSERT_TRUE(detail::ConvertInto(text, "", zone, &s));
  EXPECT_EQ(s, "");
  ASSERT_TRUE(detail::ConvertInto(tstz, "2021-12-25 08:03:09+01", zone, &t));
  EXPECT_EQ(t.zone_name, "Europe/Sarajevo");
  ASSERT_TRUE(detail::ConvertInto(ts, "2021-12-25 08:03:09", zone, &t));
  EXPECT_EQ(t.zone_name, "UTC");

  const struct {
    pg::Column col;
    std::optional<std::string_view> value;
    Dest dest;
    std::string_view reason;
  } failures[] = {
      {int8, std::nullopt, &i, "converting NULL to int is unsupported"},
      {text, std::nullopt, &s, "converting NULL to string is unsupported"},
      {tstz, std::nullopt, &t,
       "unsupported Scan, storing value of type NULL into type timeutil::Time"},
      {tstz, "infinity", &t,
       "unsupported Scan, storing value \"infinity\" of type timestamptz into type timeutil::Time"},
      {ts, "-infinity", &t,
       "unsupported Scan, storing value \"-infinity\" of type timestamp into type timeutil::Time"},
      {text, "2021-12-25 08:03:09+01", &t,
       "unsupported Scan, storing value \"2021-12-25 08:03:09+01\" of type text into type "
       "timeutil::Time"},
      {text, "abc", &i, "converting value \"abc\" of type text to int64: invalid syntax"},
      {{"x", 1700}, "1.5", &i, "converting value \"1.5\" of type numeric to int64: invalid syntax"},
      {int8, "9223372036854775808", &i,
       "converting value \"9223372036854775808\" of type int8 to int64: value out of range"},
      {int8, "", &i, "converting value \"\" of type int8 to int64: invalid syntax"},
      {int8, "+-1", &i, "converting value \"+-1\" of type int8 to int64: invalid syntax"},
      {int8, "7", static_cast<std::int64_t*>(nullptr), "destination pointer is nil"},
  };
  for (const auto& f : failures) {
    auto ok = detail::ConvertInto(f.col, f.value, zone, f.dest);
    ASSERT_FALSE(ok) << f.reason;
    EXPECT_EQ(ok.error().message(), f.reason);
  }
}

TEST(DBOpen, NeedsAKnownDriverButNoServer) {
  auto db = DB::Open("postgres", "host=127.0.0.1 port=1 user=nobody");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->Close());
  EXPECT_TRUE(db->Close());  // idempotent
  auto closed = db->Prepare("select 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "sql: database is closed");

  auto unknown = DB::Open("mysql", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "sql: unknown driver \"mysql\" (forgotten import?)");
}

// A loopback server that answers every connection by `serve`, on a thread
// of its own, until destroyed.
class ScriptedServer {
 public:
  using Serve = std::function<void(pg::Wire& wire, int fd)>;

  explicit ScriptedServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = pg::Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(listener_.fd(), 8), 0);
    getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        pg::Socket conn(accept(listener_.fd(), nullptr, nullptr));
        if (!conn.valid() || stopping_) return;
        ++connections_;
        pg::Wire wire(conn.fd());
        serve_(wire, conn.fd());
      }
    });
  }

  ~ScriptedServer() {
    stopping_ = true;
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }

  std::string Dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=u password='' dbname=d";
  }
  int connections() const { return connections_; }

  // Reads the untyped start-up message.
  static void ReadStartup(int fd) {
    unsigned char len[4];
    ASSERT_EQ(recv(fd, len, 4, MSG_WAITALL), 4);
    std::string rest(static_cast<std::size_t>(len[2] << 8 | len[3]) - 4, '\0');
    ASSERT_EQ(recv(fd, rest.data(), rest.size(), MSG_WAITALL), static_cast<ssize_t>(rest.size()));
  }
  // Reads client messages up to and including Sync.
  static void ReadUntilSync(pg::Wire& wire) {
    pg::Message m;
    while (wire.Receive(m) && m.type != 'S') {
    }
  }
  static void Send(pg::Wire& wire, char type, std::string_view body) {
    pg::MessageWriter w;
    w.Begin(type);
    w.Bytes(body);
    w.End();
    (void)wire.Send(w.data());
  }
  static void Fatal(pg::Wire& wire, std::string_view text) {
    using namespace std::string_literals;
    Send(wire, 'E', "SFATAL\0VFATAL\0C57P01\0M"s + std::string(text) + "\0\0"s);
  }
  static void LogIn(pg::Wire& wire, int fd) {
    ReadStartup(fd);
    Send(wire, 'R', std::string(4, '\0'));
    Send(wire, 'Z', "I");
  }

 private:
  Serve serve_;
  pg::Socket listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
};

TEST(Retries, AStepOnUnusableConnectionsRunsThreeTimesThenReportsBadConnection) {
  ScriptedServer server([](pg::Wire& wire, int fd) {
    ScriptedServer::LogIn(wire, fd);
    ScriptedServer::ReadUntilSync(wire);
    ScriptedServer::Fatal(wire, "terminating connection due to administrator command");
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message(), kErrBadConn);
  EXPECT_EQ(server.connections(), 3);
}

TEST(Retries, AFailureToOpenAConnectionIsReportedAtOnce) {
  ScriptedServer server([](pg::Wire& wire, int fd) {
    ScriptedServer::ReadStartup(fd);
    ScriptedServer::Fatal(wire, "the database system is starting up");
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  ASSERT_FALSE(stmt);
  EXPECT_EQ(stmt.error().message(), "pq: the database system is starting up");
  EXPECT_EQ(server.connections(), 1);
}

TEST(Retries, AServerThatClosesMidStepIsRetriedOnANewConnection) {
  std::atomic<int> served{0};
  ScriptedServer server([&served](pg::Wire& wire, int fd) {
    ScriptedServer::LogIn(wire, fd);
    ScriptedServer::ReadUntilSync(wire);
    if (++served == 1) return;  // closes without a word
    ScriptedServer::Send(wire, '1', "");
    ScriptedServer::Send(wire, 't', std::string(2, '\0'));
    ScriptedServer::Send(wire, 'n', "");
    ScriptedServer::Send(wire, 'Z', "I");
    // Then closes the statement when asked, until Terminate.
    for (pg::Message m; wire.Receive(m) && m.type != 'X';) {
      if (m.type == 'C') ScriptedServer::Send(wire, '3', "");
      if (m.type == 'S') ScriptedServer::Send(wire, 'Z', "I");
    }
  });
  auto db = DB::Open("postgres", server.Dsn());
  ASSERT_TRUE(db);
  auto stmt = db->Prepare("select 1");
  ASSERT_TRUE(stmt) << stmt.error().message();
  EXPECT_EQ(server.connections(), 2);
}

}  // namespace
}  // namespace sql
