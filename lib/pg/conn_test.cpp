/*
 * Drives Conn over a local socket pair whose far end is loaded in advance with the server's half
 * of the conversation, so no live server is needed. Small helpers build framed messages,
 * FakeServer writes them and closes its sending side, and Conn then reads them as replies. The
 * replies do not react to what the client sends, so a script must hold them in the order the
 * client will read them, and a script that runs out looks like a closed connection. The client's
 * own bytes are read back from the far end and compared with the expected frames.
 */
#include "lib/pg/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

using namespace std::string_literals;

#include <gtest/gtest.h>

#include "lib/pg/crypto.h"

namespace pg {
namespace {

// Server messages, framed as the server frames them.
std::string Msg(char type, std::string_view body) {
  // The length that follows the type byte counts itself but not the type, so Msg('Z', "I") is the
  // letter, the length 5 and the one body byte.
  MessageWriter w;
  w.Begin(type);
  w.Bytes(body);
  w.End();
  return w.data();
}
// Without Begin and End the writer adds no type or length, so the result is a bare fragment to
// join into a message body.
std::string Int32(std::int32_t v) {
  MessageWriter w;
  w.Int32(v);
  return w.data();
}
std::string Int16(std::int16_t v) {
  MessageWriter w;
  w.Int16(v);
  return w.data();
}
// The zero byte also makes Z("") a lone terminator, which is how a list of names is ended below.
std::string Z(std::string_view s) { return std::string(s) + '\0'; }  // a C string

// These constants are built from each other at start-up, and within one source file that happens
// from top to bottom, so kAuthOk and kReady must stay above their users.
const std::string kAuthOk = Msg('R', Int32(0));
const std::string kReady = Msg('Z', "I");
// Puts a parameter report, key data and a notice between the accepted login and ReadyForQuery, so
// each test that logs in also checks that these are absorbed. The notice needs the s suffix: as a
// plain literal it would end at its first zero byte.
const std::string kLoggedIn = kAuthOk + Msg('S', Z("TimeZone") + Z("Europe/Sarajevo")) +
                              Msg('K', Int32(42) + Int32(7)) + Msg('N', "SNOTICE\0Mhello\0\0"s) +
                              kReady;

// Each field is a letter and a C string, and a lone zero byte ends the list. The SQLSTATE is the
// same for every severity, so what sets ERROR and FATAL apart in these tests is the severity
// alone.
std::string ErrorMsg(std::string_view severity, std::string_view text) {
  return Msg('E', "S" + Z(severity) + "V" + Z(severity) + "C" + Z("42P01") + "M" + Z(text) +
                      std::string(1, '\0'));
}

// One entry of a row description: the name, then 18 bytes of fixed fields, of which only the type
// varies here. Inside this unnamed namespace the function hides the struct pg::Column.
std::string Column(std::string_view name, std::int32_t oid) {
  return Z(name) + Int32(0) + Int16(0) + Int32(oid) + Int16(-1) + Int32(-1) + Int16(0);
}

// A server that has already said everything in `script` and then closes
// its side; what the client sends stays readable from `peer`.
struct FakeServer {
  // Conn::Start takes client over by move, while peer stays here so that a test can still read it
  // after the Conn is gone.
  Socket client, peer;

  // The whole script is written before anyone reads, so it must fit in the socket's buffer; a
  // longer one would block here forever.
  explicit FakeServer(const std::string& script) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client = Socket(fds[0]);
    peer = Socket(fds[1]);
    EXPECT_EQ(write(peer.get(), script.data(), script.size()), static_cast<ssize_t>(script.size()));
    // Only the sending direction is closed: the client reads the script and then end of file,
    // while its own writes still succeed. Closing peer altogether would make those writes fail.
    shutdown(peer.get(), SHUT_WR);
  }

  // Everything the client has sent so far.
  std::string Sent() const {
    std::string out;
    // Non-blocking mode lets the loop end when nothing is waiting, even though the client is still
    // open. Reading also removes the bytes, so a second call returns only what was sent since the
    // first; several tests call this once just to discard the login.
    fcntl(peer.get(), F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = read(peer.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

ConnInfo Info() {
  ConnInfo info;
  info.user = "u";
  info.password = "pw";
  info.dbname = "d";
  return info;
}

// The parameters of the start-up message at the front of `sent`.
std::map<std::string, std::string> StartupParams(std::string_view sent) {
  // The start-up message has no type byte: it is a length, a version (3 * 65536 = 196608), then
  // names and values up to an empty name.
  std::map<std::string, std::string> params;
  MessageReader r(sent);
  const std::int32_t len = r.Int32();
  EXPECT_EQ(r.Int32(), 196608);  // protocol 3.0
  // The length covers itself and the version, hence the 8 bytes taken off; whatever follows in the
  // input belongs to later messages.
  MessageReader body(sent.substr(8, static_cast<std::size_t>(len) - 8));
  // An empty name may be the terminator or a failed read, so the check after the loop tells them
  // apart and also rejects bytes left behind the terminator.
  for (std::string_view k = body.CString(); body.ok() && !k.empty(); k = body.CString()) {
    params[std::string(k)] = std::string(body.CString());
  }
  EXPECT_TRUE(body.ok() && body.AtEnd());
  return params;
}

TEST(ConnStart, SendsExactlyTheFixedStartupParametersAndEndsWithTerminate) {
  const std::map<std::string, std::string> want = {{"user", "u"},
                                                   {"database", "d"},
                                                   {"client_encoding", "UTF8"},
                                                   {"datestyle", "ISO, MDY"},
                                                   {"extra_float_digits", "2"}};
  // Variables that libpq would honour. The maps are compared whole, so a setting that leaked in
  // from one of them would fail the test.
  setenv("PGDATESTYLE", "German", 1);
  setenv("PGOPTIONS", "-c work_mem=1", 1);
  setenv("PGAPPNAME", "other", 1);
  // The cast gives the list a single element type, which a bare nullptr beside string literals
  // would prevent. Unset and DEFAULT must both leave TimeZone out of the message.
  for (const char* tz : {static_cast<const char*>(nullptr), "DEFAULT", "Asia/Kolkata"}) {
    if (tz == nullptr) {
      unsetenv("PGTZ");
    } else {
      setenv("PGTZ", tz, 1);
    }
    FakeServer server(kLoggedIn);
    {
      auto conn = Conn::Start(std::move(server.client), Info());
      ASSERT_TRUE(conn) << conn.error().message();
      // The zone comes from the server's report, not from PGTZ: it is Europe/Sarajevo even in the
      // round that asks for Asia/Kolkata.
      EXPECT_EQ((*conn)->zone().name(), "Europe/Sarajevo");
      EXPECT_EQ((*conn)->Parameter("TimeZone"), "Europe/Sarajevo");
      auto expected = want;
      if (tz != nullptr && std::string_view(tz) == "Asia/Kolkata") expected["TimeZone"] = tz;
      EXPECT_EQ(StartupParams(server.Sent()), expected) << (tz ? tz : "PGTZ unset");
    }
    // The inner scope has destroyed the Conn and the start-up message was already read, so the
    // Terminate must be all that is left: its type and a length of 4.
    EXPECT_EQ(server.Sent(), std::string("X\0\0\0\4", 5));
  }
  // The environment belongs to the whole process, so values left set would reach the tests that
  // run later.
  for (const char* v : {"PGTZ", "PGDATESTYLE", "PGOPTIONS", "PGAPPNAME"}) unsetenv(v);
}

TEST(ConnStart, AnswersPasswordRequestsInTheFormAsked) {
  // Request 3 wants the password itself. Request 5 carries a four-byte salt and wants "md5" plus
  // the hash of an inner hash and that salt, where the inner hash covers password then user: "pw"
  // and "u" give "pwu".
  struct {
    std::string request;
    std::string answer_body;
  } cases[] = {
      {Msg('R', Int32(3)), Z("pw")},
      {Msg('R', Int32(5) + "\x01\x02\x03\x04"),
       Z("md5" + crypto::Md5Hex(crypto::Md5Hex("pwu") + "\x01\x02\x03\x04"))},
  };
  for (const auto& c : cases) {
    FakeServer server(c.request + kLoggedIn);
    ASSERT_TRUE(Conn::Start(std::move(server.client), Info()));
    const std::string sent = server.Sent();
    // The fourth byte is the low end of the length, which is enough while the message stays under
    // 256 bytes; with PGTZ unset it is 88. The cast keeps values from 128 up from turning
    // negative.
    const std::size_t startup_len = static_cast<unsigned char>(sent[3]);
    EXPECT_EQ(sent.substr(startup_len, 1 + 4 + c.answer_body.size()), Msg('p', c.answer_body));
  }
}

TEST(ConnStart, FailsCleanlyOnBrokenOrHostileServers) {
  const std::string scram_offer = Msg('R', Int32(10) + Z("SCRAM-SHA-256") + Z(""));
  // A length of 3 is invalid because the field counts its own four bytes. A D message claiming
  // 0x3fffffff passes the length check and fails only when the data ends, whereas 65536 is already
  // too much for an R. Of the two foreign nonces, the one with the huge iteration count must
  // report the count, so that check comes first and no costly hashing starts.
  struct {
    std::string script;
    std::string_view failure;
  } cases[] = {
      {"", "pg: server closed the connection unexpectedly"},
      {std::string("R\0\0\0\3", 5), "pg: invalid length 3 of message type 0x52 from server"},
      {std::string("R\x7f\xff\xff\xff", 5), "pg: invalid length 2147483647 of message type"},
      {std::string("R\xff\xff\xff\xff", 5),
       "pg: invalid length -1 of message type 0x52 from server"},
      {std::string("R\0\1\0\0", 5) + std::string(100, 'x'), "pg: invalid length 65536 of"},
      {std::string("D\x3f\xff\xff\xff", 5) + "only a few bytes",
       "pg: server closed the connection unexpectedly"},
      {std::string("R\0\0\0\x0c\0\0", 7), "pg: server closed the connection unexpectedly"},
      {Msg('R', ""), "pg: malformed authentication request from server"},
      {Msg('R', Int32(5) + "\x01\x02"), "pg: malformed authentication request from server"},
      {Msg('R', Int32(0) + "x"), "pg: malformed authentication request from server"},
      {Msg('R', Int32(2)), "pg: Kerberos V5 authentication is not supported"},
      {Msg('R', Int32(7)), "pg: GSSAPI authentication is not supported"},
      {Msg('R', Int32(9)), "pg: SSPI authentication is not supported"},
      {Msg('R', Int32(99)), "pg: request 99 authentication is not supported"},
      {Msg('R', Int32(10) + Z("SCRAM-SHA-256-PLUS") + Z("")),
       "pg: none of the server's SASL authentication mechanisms are supported"},
      {Msg('R', Int32(10) + "SCRAM-SHA-256"), "pg: malformed authentication request"},
      {scram_offer + kAuthOk, "pg: server accepted the login before proving it knows the password"},
      {scram_offer + Msg('R', Int32(11) + "r=foreign,s=QUJD,i=4096"),
       "pg: invalid SCRAM nonce from server"},
      {scram_offer + Msg('R', Int32(11) + "r=foreign,s=QUJD,i=100000000"),
       "pg: SCRAM iteration count 100000000 from server is above the limit of 2000000"},
      {Msg('R', Int32(12) + "v=AAAA"), "pg: malformed authentication request"},
      {Msg('R', Int32(11) + "r=x"), "pg: malformed authentication request"},
      {ErrorMsg("FATAL", "password authentication failed for user \"u\""),
       "pg: password authentication failed for user \"u\""},
      {Msg('E', "SFATAL\0Mno end"s), "pg: malformed error message from server"},
      {Msg('E', "SFATAL\0VFATAL\0C28000\0\0"s),
       "pg: server sent an error without a message (SQLSTATE 28000)"},
      {Msg('E', "SFATAL\0M\0\0"s), "pg: server sent an error without a message"},
      {Msg('E', std::string(1, '\0')), "pg: server sent an error without a message"},
      {ErrorMsg("FATAL", "two\nlines\r\n"), "pg: two lines"},
      {kAuthOk + Msg('S', "TimeZone"), "pg: malformed parameter report"},
      {kAuthOk + Msg('D', Int16(0)), "pg: unexpected message \"D\" during start-up"},
      {Msg('v', Int32(0) + Int32(0)), "pg: unexpected message \"v\" during authentication"},
      {kAuthOk + ErrorMsg("FATAL", "database \"d\" does not exist"),
       "pg: database \"d\" does not exist"},
  };
  for (const auto& c : cases) {
    FakeServer server(c.script);
    auto conn = Conn::Start(std::move(server.client), Info());
    ASSERT_FALSE(conn) << c.failure;
    // Comparing only the beginning lets an entry leave out the tail of a long message.
    EXPECT_TRUE(conn.error().message().starts_with(c.failure))
        << conn.error().message() << "\n  wanted: " << c.failure;
    // That code tells a caller to run the step again on another session, which would only repeat a
    // refused login.
    EXPECT_NE(conn.error().code(), base::ErrorCode::kUnusableConnection)
        << "a failed login must not be retried";
    // Server text is flattened to one line: "two\nlines\r\n" comes out as "two lines".
    EXPECT_EQ(conn.error().message().find('\n'), std::string::npos) << conn.error().message();
  }
}

TEST(ConnStart, KeepsABoundedNumberOfParameterReports) {
  std::string reports;
  for (int i = 0; i < 2000; ++i) reports += Msg('S', Z("p" + std::to_string(i)) + Z("v"));
  // By now p0 to p63 fill the 64 places. TimeZone must still take effect, and p0 must still change
  // because its name is already held.
  reports += Msg('S', Z("TimeZone") + Z("UTC")) + Msg('S', Z("p0") + Z("changed"));
  FakeServer server(kAuthOk + reports + kReady);
  auto conn = Conn::Start(std::move(server.client), Info());
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->Parameter("p0"), "changed");
  EXPECT_EQ((*conn)->Parameter("p63"), "v");
  EXPECT_EQ((*conn)->Parameter("p64"), "") << "names past the bound are dropped";
  EXPECT_EQ((*conn)->zone().name(), "UTC") << "the time zone counts whatever came before it";
}

// A logged-in connection whose server then answers with `script`.
std::unique_ptr<Conn> Connected(FakeServer& server) {
  // Moves the client socket out of the server, so it works once per FakeServer. It returns null
  // after a failed login, which callers must check before use.
  auto conn = Conn::Start(std::move(server.client), Info());
  EXPECT_TRUE(conn) << conn.error().message();
  return conn ? std::move(*conn) : nullptr;
}

// The replies to one Prepare in the order it reads them: parse done, one parameter type, two
// columns, ready. They fit any statement text, which is why later tests can prepare just "q".
const std::string kPrepared = Msg('1', "") + Msg('t', Int16(1) + Int32(25)) +
                              Msg('T', Int16(2) + Column("id", 20) + Column("title", 25)) + kReady;

TEST(ConnQuery, StreamsRowsWithNullsAndEndsIdle) {
  // A field length of -1 means NULL and has no bytes after it, while 0 is an empty string; the two
  // rows hold one of each. The time zone report sits between the rows to show that NextRow handles
  // it on the way to the second.
  FakeServer server(
      kLoggedIn + kPrepared + Msg('2', "") + Msg('D', Int16(2) + Int32(1) + "7" + Int32(-1)) +
      Msg('S', Z("TimeZone") + Z("UTC")) + Msg('D', Int16(2) + Int32(2) + "42" + Int32(0)) +
      Msg('C', Z("SELECT 2")) + kReady);
  auto conn = Connected(server);
  ASSERT_TRUE(conn);
  auto p = conn->Prepare("select id, title from t where title = $1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->num_params, 1u);
  ASSERT_EQ(p->columns.size(), 2u);
  EXPECT_EQ(p->columns[1].name, "title");
  EXPECT_EQ(p->columns[1].type_oid, 25u);
  const std::string_view params[] = {"x"};
  ASSERT_TRUE(conn->StartQuery(p->name, params));
  Row row;
  ASSERT_TRUE(*conn->NextRow(row));
  EXPECT_EQ(row.fields[0], "7");
  EXPECT_EQ(row.fields[1], std::nullopt);
  ASSERT_TRUE(*conn->NextRow(row));
  EXPECT_EQ(row.fields[0], "42");
  EXPECT_EQ(row.fields[1], "");
  EXPECT_EQ(conn->zone().name(), "UTC");  // a report between rows counts
  // False must come only after both CommandComplete and ReadyForQuery were read, which is what
  // leaves the session idle.
  EXPECT_FALSE(*conn->NextRow(row));
  EXPECT_FALSE(conn->in_query());
  EXPECT_FALSE(conn->broken());

  // The statement text went out exactly as given.
  const std::string sent = server.Sent();
  // Name and text are each matched with their closing zero byte, so anything added to the
  // statement at either end would be noticed.
  EXPECT_NE(sent.find(Z(p->name) + Z("select id, title from t where title = $1")),
            std::string::npos);
}

TEST(ConnQuery, ReportsServerErrorsAndKeepsTheSessionUnlessFatal) {
  // The FATAL is already waiting when the first Prepare runs, so that call has to stop at the
  // ReadyForQuery after its own ERROR and leave the rest for the second.
  FakeServer server(kLoggedIn + ErrorMsg("ERROR", "relation \"articles\" does not exist") + kReady +
                    ErrorMsg("FATAL", "terminating connection"));
  auto conn = Connected(server);
  ASSERT_TRUE(conn);
  auto first = conn->Prepare("select 1 from articles");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "pg: relation \"articles\" does not exist");
  EXPECT_EQ(first.error().code(), base::ErrorCode::kServer);
  EXPECT_FALSE(conn->broken());

  auto second = conn->Prepare("select 1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "pg: terminating connection");
  EXPECT_EQ(second.error().code(), base::ErrorCode::kUnusableConnection);
  EXPECT_TRUE(conn->broken());
}

TEST(ConnQuery, AWriteThatSendsNothingMarksTheConnectionUnusable) {
  FakeServer server(kLoggedIn);
  auto conn = Connected(server);
  ASSERT_TRUE(conn);
  // Closing the whole socket, not just one direction, makes the next write fail before a byte
  // leaves. The server cannot have seen the command, so the code says it may run again elsewhere.
  server.peer.Close();
  auto p = conn->Prepare("select 1");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pg: could not send data to server: broken pipe");
  EXPECT_EQ(p.error().code(), base::ErrorCode::kUnusableConnection);
  EXPECT_TRUE(conn->broken());
}

TEST(ConnQuery, RejectsMalformedReplies) {
  // What follows an accepted bind. The first rows are field counts and lengths that disagree with
  // the message: two fields promised and one sent, a length of -2, 100 bytes claimed with 5
  // present, bytes left over, a negative count.
  struct {
    std::string after_bind;
    std::string_view failure;
  } row_cases[] = {
      {Msg('D', Int16(2) + Int32(1) + "7"), "pg: malformed data row"},
      {Msg('D', Int16(1) + Int32(-2)), "pg: malformed data row"},
      {Msg('D', Int16(1) + Int32(100) + "short"), "pg: malformed data row"},
      {Msg('D', Int16(1) + Int32(1) + "7" + "trailing"), "pg: malformed data row"},
      {Msg('D', Int16(-1)), "pg: malformed data row"},
      {Msg('1', ""), "pg: unexpected message \"1\" while reading rows"},
      {kReady, "pg: server ended the result without CommandComplete"},
      {Msg('s', "") + kReady, "pg: server sent PortalSuspended instead of CommandComplete"},
      {"", "pg: server closed the connection unexpectedly"},
  };
  for (const auto& c : row_cases) {
    FakeServer server(kLoggedIn + kPrepared + Msg('2', "") + c.after_bind);
    auto conn = Connected(server);
    ASSERT_TRUE(conn);
    auto p = conn->Prepare("q");
    ASSERT_TRUE(p);
    // The scripted bind reply is enough for success, so the bad message is left for NextRow to
    // meet. No parameter is passed although kPrepared declares one; the call is given only the
    // statement's name.
    ASSERT_TRUE(conn->StartQuery(p->name, {}));
    Row row;
    auto more = conn->NextRow(row);
    ASSERT_FALSE(more) << c.failure;
    EXPECT_EQ(more.error().message(), c.failure);
    EXPECT_TRUE(conn->broken());
  }

  // The counts again promise more than follows, and one name lacks its zero byte. In the last case
  // an ordinary ERROR still breaks the session, because something other than ReadyForQuery comes
  // after it.
  struct {
    std::string reply;
    std::string_view failure;
  } prepare_cases[] = {
      {Msg('1', "") + Msg('t', Int16(5) + Int32(25)), "pg: malformed parameter description"},
      {Msg('1', "") + Msg('T', Int16(2) + Column("id", 20)), "pg: malformed row description"},
      {Msg('1', "") + Msg('T', Int16(1) + "id"), "pg: malformed row description"},
      {Msg('2', ""), "pg: unexpected message \"2\" while preparing"},
      {ErrorMsg("ERROR", "syntax error") + Msg('D', ""),
       "pg: unexpected message \"D\" after an error"},
  };
  for (const auto& c : prepare_cases) {
    FakeServer server(kLoggedIn + c.reply);
    auto conn = Connected(server);
    ASSERT_TRUE(conn);
    auto p = conn->Prepare("q");
    ASSERT_FALSE(p) << c.failure;
    EXPECT_EQ(p.error().message(), c.failure);
    EXPECT_TRUE(conn->broken());
  }
}

// A release's Close and Sync, as the client frames them.
std::string CloseMessages(std::string_view name) {
  // The "S" in the body is a single byte meaning a statement and has no terminator, unlike the
  // name. Each release has its own Sync and so its own ReadyForQuery, which keeps an ERROR in one
  // from swallowing the next. For "other" this makes 12 + 5 bytes.
  MessageWriter w;
  w.Begin('C');
  w.Bytes("S");
  w.CString(name);
  w.End();
  w.Begin('S');
  w.End();
  return w.data();
}

TEST(ConnRelease, WaitsForTheNextCommandAndEndsWithTheSession) {
  // Nothing goes out for a release on its own; a session that ends next
  // sends its Terminate alone, with the server ready, as a pooler in front
  // of it needs to keep its server connection.
  FakeServer server(kLoggedIn + kPrepared);
  auto conn = Connected(server);
  ASSERT_TRUE(conn);
  auto p = conn->Prepare("q");
  ASSERT_TRUE(p) << p.error().message();
  (void)server.Sent();
  // The login and the Prepare were drained just above, so whatever is read from here on was caused
  // by the releases. The name "other" was never prepared, and it is accepted all the same.
  ASSERT_TRUE(conn->CloseStatement(p->name));
  ASSERT_TRUE(conn->CloseStatement("other"));
  EXPECT_EQ(server.Sent(), "");
  conn.reset();
  EXPECT_EQ(server.Sent(), std::string("X\0\0\0\4", 5));
}

TEST(ConnRelease, GoesOutAheadOfTheNextCommandAndItsAnswerIsCheckedFirst) {
  const std::string closed = Msg('3', "") + kReady;
  // A plain ERROR followed by ReadyForQuery is dropped and the Prepare works. FATAL or a closed
  // socket gives the retry code, while a reply out of order breaks the session under a different
  // code.
  struct {
    std::string answers;       // to the two releases
    std::string_view failure;  // of the next Prepare; empty: it works
    bool unusable;
  } cases[] = {
      {closed + closed, "", false},
      {closed + ErrorMsg("ERROR", "cannot close") + kReady, "", false},
      {closed + ErrorMsg("FATAL", "terminating connection"), "pg: terminating connection", true},
      {closed, "pg: server closed the connection unexpectedly", true},
      {closed + Msg('D', Int16(0)), "pg: unexpected message \"D\" while closing", false},
      {ErrorMsg("ERROR", "cannot close") + Msg('1', ""),
       "pg: unexpected message \"1\" after an error", false},
  };
  for (const auto& c : cases) {
    // The second kPrepared is added only where the Prepare should get as far as its own replies.
    FakeServer server(kLoggedIn + kPrepared + c.answers + (c.failure.empty() ? kPrepared : ""));
    auto conn = Connected(server);
    ASSERT_TRUE(conn);
    auto first = conn->Prepare("q");
    ASSERT_TRUE(first);
    ASSERT_TRUE(conn->CloseStatement(first->name));
    ASSERT_TRUE(conn->CloseStatement("other"));
    (void)server.Sent();

    auto second = conn->Prepare("q");
    const std::string sent = server.Sent();
    const std::string releases = CloseMessages(first->name) + CloseMessages("other");
    // This holds in the failing cases too, since releases and command are written together before
    // any answer is read.
    EXPECT_EQ(sent.substr(0, releases.size()), releases) << "in the command's own write";
    EXPECT_EQ(sent.substr(releases.size(), 1), "P");
    if (c.failure.empty()) {
      ASSERT_TRUE(second) << second.error().message();
      // A Close that failed is ignored, so the old name may still be taken on the server and must
      // not be given out again.
      EXPECT_NE(second->name, first->name);
      EXPECT_FALSE(conn->broken());
    } else {
      ASSERT_FALSE(second) << c.failure;
      EXPECT_EQ(second.error().message(), c.failure);
      EXPECT_EQ(second.error().code() == base::ErrorCode::kUnusableConnection, c.unusable)
          << c.failure;
      EXPECT_TRUE(conn->broken());
      // A broken session is closed without a Terminate, unlike a healthy one, which sends those
      // five bytes.
      conn.reset();
      EXPECT_EQ(server.Sent(), "") << "nothing more goes out on a session found unusable";
    }
  }
}

TEST(ConnRelease, ManyInARowGoOutOnTheirOwn) {
  const std::string closed = Msg('3', "") + kReady;
  std::string answers;
  for (int k = 0; k < 32; ++k) answers += closed;
  FakeServer server(kLoggedIn + answers);
  auto conn = Connected(server);
  ASSERT_TRUE(conn);
  (void)server.Sent();
  std::string want;
  for (int k = 0; k < 32; ++k) {
    const std::string name = "s" + std::to_string(k);
    ASSERT_TRUE(conn->CloseStatement(name));
    want += CloseMessages(name);
  }
  // No other command was issued, so equality means that none of the 32 releases is still held back
  // and that they left in the order they were made.
  EXPECT_EQ(server.Sent(), want);
  EXPECT_FALSE(conn->broken());
}

TEST(ConnQuery, RefusesTextThatCannotBeSent) {
  FakeServer server(kLoggedIn);
  auto conn = Connected(server);
  ASSERT_TRUE(conn);
  // The explicit length, 8 + 1 + 14 = 23, keeps the part behind the zero byte, where a plain
  // literal would stop at 8. On the wire that byte would end the text early, so the call is
  // refused before anything is sent and the session stays usable.
  auto p = conn->Prepare(std::string_view("select 1\0; drop table t", 23));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pg: statement text contains a NUL byte");
  EXPECT_FALSE(conn->broken());
}

}  // namespace
}  // namespace pg
