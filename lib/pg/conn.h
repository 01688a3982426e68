// Conn: one session with a PostgreSQL server, over plain TCP, speaking the
// extended query protocol with text parameters and text results.
//
//   auto conn = pg::Conn::Open(info);             // connect and log in
//   auto stmt = conn->Prepare("select $1::int");  // named, described
//   conn->StartQuery(stmt->name, {"7"});          // bind, execute, sync
//   pg::Row row;
//   while (*conn->NextRow(row)) ... row.fields ...
//
// The start-up message carries exactly user, database, client_encoding=UTF8,
// datestyle=ISO, MDY and extra_float_digits=2, plus TimeZone from PGTZ when
// that is set (read at each Open); no other environment variable counts.
// Logins: none, clear text, MD5, SCRAM-SHA-256 (server signature checked).
//
// A Conn is used by one thread at a time. Destroying it ends the session
// (Terminate, then the socket is closed). After a failure that is not a
// plain server ERROR the session is broken(): it must not be used again.
//
// Failure codes: kUnusableConnection once logged in, when the server ended
// the session (FATAL) or closed it, or a write failed before any byte of it
// left: the step can run again on another session. kServer for an error
// the server reported (a refused login included), kProtocol for a server
// that broke the protocol, kIO for a connection that could not be made or
// broke mid-message, kFailed for a call this client refuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/pg/conninfo.h"
#include "lib/pg/timestamp.h"
#include "lib/pg/wire.h"

namespace pg {

struct Column {
  std::string name;
  std::uint32_t type_oid = 0;
};

struct Prepared {
  std::string name;
  std::size_t num_params = 0;
  std::vector<Column> columns;
};

// One row; the views stay valid until the next call on the Conn, or as long
// as the arena the rows are kept in (Conn::KeepRowsIn).
struct Row {
  std::vector<std::optional<std::string_view>> fields;  // nullopt: NULL
};

class Conn {
 public:
  // Connects to `info.host` and logs in. Failure texts never hold the
  // password.
  static base::Result<std::unique_ptr<Conn>> Open(const ConnInfo& info);
  // Logs in over a socket already connected (tests use a socket pair).
  static base::Result<std::unique_ptr<Conn>> Start(Socket sock, const ConnInfo& info);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Parses `query` (sent exactly as given) into a new named statement.
  base::Result<Prepared> Prepare(std::string_view query);
  // Releases a named statement on the server without a round trip of its
  // own: the Close is held back and goes out in the same write as the next
  // command, ahead of it, so the server drops the statement before that
  // command runs; its answer is read before the command's. When the Conn
  // is destroyed first, the held Close never goes out: the Terminate ends
  // the session and the statement with it, and the session ends ready, as
  // a pooler in front of the server needs to keep its server connection.
  // Beyond a few dozen held releases they go out on their own. A session
  // that proves unusable while their answers are read (FATAL, the socket
  // closed, a malformed answer) fails the call as if it had met it itself.
  // A plain server ERROR leaves the session idle and in step, and no later
  // call depends on it (Prepare never gives a name twice on one Conn), so
  // it is dropped.
  base::Result<> CloseStatement(std::string_view name);
  // Binds `params` (as text, types left to the server) to the statement and
  // starts executing it; returns once the server accepted the parameters.
  base::Result<> StartQuery(std::string_view statement, std::span<const std::string_view> params);
  // Prepare and then StartQuery, sent in one write: one round trip instead
  // of two. `prepared` is set once the server has described the statement,
  // whether or not the run then fails; a failure is the one that step gives
  // on its own, text and code, the parameters this client refuses included
  // (refused once the statement is prepared). Parameters of a number other
  // than the statement's reach the server, which refuses the run.
  base::Result<> PrepareAndStart(std::string_view query, std::span<const std::string_view> params,
                                 std::optional<Prepared>& prepared);
  // The next row of the running query; false once it is complete and the
  // connection idle again.
  base::Result<bool> NextRow(Row& row);
  // Reads and drops the rest of the running query.
  base::Result<> DrainQuery();
  // While `arena` is set (null: none), the rows that NextRow reads are
  // received into it, and their views stay valid as long as it does. The
  // caller unsets it before the arena ends.
  void KeepRowsIn(heap::Arena* arena) { keep_rows_ = arena; }

  bool broken() const { return broken_; }
  bool in_query() const { return in_query_; }
  const SessionZone& zone() const { return zone_; }
  // The value the server last reported for a parameter, or empty. The
  // first 64 names reported are kept; TimeZone always counts.
  std::string_view Parameter(std::string_view name) const;

 private:
  explicit Conn(Socket sock);
  base::Result<> Login(const ConnInfo& info);
  base::Result<> Authenticate(const ConnInfo& info);
  // The next message, with notices and parameter reports handled here; a
  // data row kept in `keep_rows` when given.
  base::Result<> Receive(heap::Arena* keep_rows = nullptr);
  base::Result<> Send();
  // What Prepare and StartQuery refuse before sending anything.
  base::Result<> CheckQuery(std::string_view query) const;
  base::Result<> CheckParams(std::span<const std::string_view> params) const;
  // Starts a command in out_: the answers of releases already sent are
  // read, and the held releases go in front of it.
  base::Result<> BeginCommand();
  // Puts a Parse and a Describe of a new statement in out_; its name.
  std::string QueueParse(std::string_view query);
  // Puts a Bind and an Execute of `statement` in out_.
  void QueueRun(std::string_view statement, std::span<const std::string_view> params);
  // Ends the command with a Sync, sends it and reads the releases' answers.
  base::Result<> SendCommand();
  // Reads a statement's description into `p`; with `then_ready`, up to the
  // ReadyForQuery after it, else only up to its last part (a run follows).
  base::Result<> ReadDescription(Prepared& p, bool then_ready);
  // Reads the answer to a Bind: the run has started, or its failure.
  base::Result<> ReadBindComplete();
  // Reads the answers of the releases sent and still unread, each up to
  // its ReadyForQuery.
  base::Result<> Settle();
  // Moves the held releases to the front of out_; Settle reads their
  // answers once out_ has been sent.
  void TakeHeldReleases();
  // Reads up to ReadyForQuery after a server ERROR and returns it.
  base::Result<> ErrorUntilReady();
  base::Error ServerError(std::string_view body);
  base::Error Broken(base::Error f);
  base::Error Protocol(std::string_view what);

  Socket sock_;
  Wire wire_;
  MessageWriter out_;
  Message in_;
  SessionZone zone_;
  std::unordered_map<std::string, std::string> params_;  // at most kMaxParameters
  std::uint64_t next_statement_ = 0;
  MessageWriter held_releases_;  // Close and Sync of each release not yet sent
  int held_count_ = 0;
  int unsettled_ = 0;   // releases sent whose answers are still unread
  bool ready_ = false;  // logged in
  bool broken_ = false;
  bool in_query_ = false;
  bool complete_ = false;  // the running query's CommandComplete has come
  heap::Arena* keep_rows_ = nullptr;
};

// The server's error fields that callers look at.
struct ServerErrorFields {
  std::string severity;  // non-localized (V) when sent, else S
  std::string code;      // SQLSTATE
  std::string message;   // primary message
};
std::optional<ServerErrorFields> ParseErrorFields(std::string_view body);

}  // namespace pg
