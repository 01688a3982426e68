// The SQL access layer: a database handle, prepared statements, cursors.
//
//   auto db = sql::DB::Open("postgres", "host=localhost port=5432 ...");
//   auto stmt = db->Prepare("select id, title from t where id > $1");
//   auto rows = stmt->Query({"10"});
//   while (rows->Next()) { std::int64_t id; std::string title;
//                          if (auto ok = rows->Scan(&id, &title); !ok) ... }
//   auto once = db->Query("select title from t where id = $1", {"7"});
//
// A statement that runs once needs no Stmt: DB::Query prepares and runs it
// in a single round trip. Stmt::Query on a connection where its statement
// is not prepared yet (after a retry) does the same.
// A DB opens no connection until its first statement needs one, keeps that
// connection idle for the next statement of the same handle, and ends it on
// Close (or destruction). Opening never contacts the server. Statements and
// cursors are released by Close or by their destructor; a Stmt must not
// outlive its DB, nor Rows their Stmt. One handle is used by one thread at a
// time; separate handles share nothing.
//
// Releasing a cursor reads and drops its remaining rows at once. Releasing a
// statement sends nothing by itself: the release waits on its connection and
// goes out in the same write as that connection's next command, ahead of it
// (or on its own once a few dozen are waiting). When the handle ends the
// connection first, the release never goes out: the end of the session drops
// the statement on the server. A statement released while one of its cursors
// still holds the connection waits until that cursor gives it back.
//
// Parameters go to the server as text without a declared type, so the server
// gives each the type the statement requires of it.
//
// Failure texts that callers may show as they stand (none ends in a line
// feed, none holds the password), and their codes:
//   "sql: no rows in result set"                                 kNotFound
//   "sql: Scan error on column index N, name \"col\": reason"    kScan
//   "driver: bad connection"                            kUnusableConnection
//   "pg: " and the server's primary message, for an error the server reports
//   "pg: " and the client's own description, for a session that broke
//   "connection to server at \"host\" (address), port N failed: reason"
// Failures of the PostgreSQL client keep its codes (lib/pg/conn.h).
//
// Retries: Prepare and Query run again when they find their connection
// unusable (the server sent a FATAL error or closed it, or a write failed
// before any byte left), three attempts in all, the last on a newly opened
// connection; "driver: bad connection" when all three found it so. A failure
// to open a connection is reported at once. Fetching rows is never retried:
// a session that ends while the rows arrive gives its own text (the
// server's message, or "pg: server closed the connection unexpectedly").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"
#include "lib/heap/arena.h"
#include "lib/time/time.h"

namespace sql {

// Where Scan puts one column. A std::string_view is a view of the received
// row: valid until the cursor moves on, or, once the cursor keeps its rows
// in an arena (Rows::KeepIn), as long as that arena.
using Dest = std::variant<std::int64_t*, std::string*, std::string_view*, timeutil::Time*>;

inline constexpr std::string_view kErrNoRows = "sql: no rows in result set";
inline constexpr std::string_view kErrBadConn = "driver: bad connection";

// The failure of a single-row read that found no row: kNotFound with the
// text kErrNoRows.
base::Error NoRowsError();

namespace detail {
struct DBState;
struct StmtState;
struct RowsState;
}  // namespace detail

// A cursor over the rows of one run of a statement.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();  // Close()

  // Advances to the next row; false at the end or when fetching failed
  // (then Err() tells why).
  bool Next();
  // Reads the current row's columns, in order, into `dests` (one per
  // column). A NULL, or a value that does not convert, is a scan failure.
  base::Result<> Scan(std::initializer_list<Dest> dests);
  template <class... D>
  base::Result<> Scan(D*... dests) {
    return Scan({Dest(dests)...});
  }
  // From the next row on, rows are received into `arena` and stay there:
  // views scanned from them outlive the cursor, as long as `arena` lives,
  // which must outlive the cursor too.
  void KeepIn(heap::Arena& arena);
  // The failure that ended fetching early, if any.
  base::Result<> Err() const;
  // Releases the cursor: the rows not yet fetched are read and discarded.
  base::Result<> Close();

 private:
  friend class Stmt;
  friend class DB;
  explicit Rows(std::unique_ptr<detail::RowsState> state);
  std::unique_ptr<detail::RowsState> state_;
};

// The result of a single-row query: either a failure of running, or a cursor
// whose first row Scan reads before releasing it.
class Row {
 public:
  // Reports the failure of running; kErrNoRows when no row came (or the
  // failure that ended fetching); else reads the first row into `dests` and
  // releases the cursor, reading and discarding further rows, whose failure
  // is reported too.
  base::Result<> Scan(std::initializer_list<Dest> dests);
  template <class... D>
  base::Result<> Scan(D*... dests) {
    return Scan({Dest(dests)...});
  }
  // The row is received into `arena` (Rows::KeepIn).
  Row& KeepIn(heap::Arena& arena) {
    if (rows_) rows_->KeepIn(arena);
    return *this;
  }

 private:
  friend class Stmt;
  friend class DB;
  explicit Row(base::Result<Rows> rows) : rows_(std::move(rows)) {}
  base::Result<Rows> rows_;
};

class Stmt {
 public:
  Stmt(Stmt&&) noexcept;
  Stmt& operator=(Stmt&&) noexcept;
  ~Stmt();  // Close()

  // Runs the statement with positional parameters ($1, $2, ...) as text.
  base::Result<Rows> Query(std::initializer_list<std::string_view> args);
  Row QueryRow(std::initializer_list<std::string_view> args);
  // Releases the statement: the server drops it before the next command on
  // its connection, or with the session (see above). Never fails; a release
  // that the server refuses is dropped.
  base::Result<> Close();

 private:
  friend class DB;
  explicit Stmt(std::unique_ptr<detail::StmtState> state);
  std::unique_ptr<detail::StmtState> state_;
};

class DB {
 public:
  // Looks the driver up and sets the handle up; does not read `dsn` nor
  // contact the server. Fails only for a driver name that is not registered.
  static base::Result<DB> Open(std::string_view driver_name, std::string dsn);

  DB(DB&&) noexcept;
  DB& operator=(DB&&) noexcept;
  ~DB();  // Close()

  // Prepares `query` (sent exactly as given, white space included),
  // connecting first when the handle has no idle connection.
  base::Result<Stmt> Prepare(std::string_view query);
  // Prepare and then Query on the statement, in one round trip: the run
  // goes out in the same write as the prepare. The failures, their texts
  // and codes are those of the two steps, and so are the retries: an
  // unusable connection met before the statement is prepared counts
  // against the prepare's attempts, one met after against the run's. The
  // statement is the cursor's own, released right after it.
  base::Result<Rows> Query(std::string_view query, std::initializer_list<std::string_view> args);
  Row QueryRow(std::string_view query, std::initializer_list<std::string_view> args);
  // Ends the handle's connections. Idempotent.
  base::Result<> Close();

 private:
  explicit DB(std::shared_ptr<detail::DBState> state);
  // Shared with the handle's statements and cursors, which give their
  // connection back to it.
  std::shared_ptr<detail::DBState> state_;
};

}  // namespace sql
