#include "lib/sql/sql.h"

#include <fmt/format.h>

#include <span>
#include <utility>
#include <vector>

#include "lib/pg/conn.h"
#include "lib/pg/conninfo.h"
#include "lib/sql/convert.h"

namespace sql {
namespace detail {

// A connection of the handle, idle in the pool or lent to a statement step
// or a cursor.
struct PoolConn {
  std::unique_ptr<pg::Conn> conn;
  // Statements released while a cursor held the connection; closed on the
  // server when it comes back.
  std::vector<std::string> close_later;
};

using ConnPtr = std::shared_ptr<PoolConn>;

// Attempts of a step that finds its connection unusable; the last one runs
// on a newly opened connection.
constexpr int kAttempts = 3;
constexpr std::size_t kMaxIdle = 2;

struct DBState {
  std::string dsn;
  bool closed = false;
  std::vector<ConnPtr> idle;

  // An idle connection, or (when there is none or `fresh`) a new one. A
  // failure to open is final: the caller must not retry it.
  base::Result<ConnPtr> Acquire(bool fresh) {
    if (closed) return base::Fail("sql: database is closed");
    if (!fresh && !idle.empty()) {
      ConnPtr c = std::move(idle.back());
      idle.pop_back();
      return c;
    }
    auto info = pg::ParseConnInfo(dsn);
    if (!info) return std::unexpected(info.error());
    auto conn = pg::Conn::Open(*info);
    if (!conn) return std::unexpected(conn.error());
    auto c = std::make_shared<PoolConn>();
    c->conn = std::move(*conn);
    return c;
  }

  // Takes a connection back: kept idle when still sound and there is room,
  // else ended.
  void Release(ConnPtr c) {
    if (!closed && !c->conn->broken()) {
      for (const auto& name : std::exchange(c->close_later, {})) {
        (void)c->conn->CloseStatement(name);
      }
    }
    if (closed || c->conn->broken() || c->conn->in_query() || idle.size() >= kMaxIdle) return;
    idle.push_back(std::move(c));
  }

  bool IsIdle(const PoolConn* c) const {
    for (const auto& i : idle) {
      if (i.get() == c) return true;
    }
    return false;
  }

  void Forget(const PoolConn* c) {
    std::erase_if(idle, [c](const ConnPtr& i) { return i.get() == c; });
  }
};

// What a step reports when every attempt found its connection unusable.
std::unexpected<base::Error> BadConnection() {
  return std::unexpected(
      base::Error(base::ErrorCode::kUnusableConnection, std::string(kErrBadConn)));
}

// Runs `step` on a connection of `db` until it succeeds or fails for a
// reason other than an unusable connection: kAttempts in all, the last on a
// newly opened connection, then "driver: bad connection". A failure to open
// a connection ends it at once. `step` owns the connection it is given and
// gives it back to `db` (or hands it on) on every path.
template <class Step>
auto WithRetries(DBState& db, Step step) -> decltype(step(ConnPtr())) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto acquired = db.Acquire(attempt == kAttempts);
    if (!acquired) return std::unexpected(acquired.error());
    auto done = step(std::move(*acquired));
    if (done || done.error().code() != base::ErrorCode::kUnusableConnection) return done;
  }
  return BadConnection();
}

struct StmtState {
  std::shared_ptr<DBState> db;
  std::string query;
  // Where the statement is prepared: the connection and the server's name.
  std::vector<std::pair<std::weak_ptr<PoolConn>, pg::Prepared>> prepared;
  bool closed = false;

  const pg::Prepared* On(const ConnPtr& c) const {
    for (const auto& [w, p] : prepared) {
      if (w.lock() == c) return &p;
    }
    return nullptr;
  }

  // Releases the statement on every connection it is prepared on.
  void Close() {
    if (closed) return;
    closed = true;
    for (auto& [weak, p] : prepared) {
      ConnPtr c = weak.lock();
      if (!c || c->conn->broken()) continue;
      if (!db->IsIdle(c.get())) {
        c->close_later.push_back(p.name);  // a cursor holds it; closed when it returns
        continue;
      }
      (void)c->conn->CloseStatement(p.name);
      if (c->conn->broken()) db->Forget(c.get());
    }
    prepared.clear();
  }
};

struct RowsState {
  std::shared_ptr<DBState> db;
  ConnPtr conn;  // null once released
  std::vector<pg::Column> columns;
  pg::Row row;
  bool have_row = false;
  std::optional<base::Error> err;
  // The statement of a run made by DB::Query, released with the cursor.
  std::unique_ptr<StmtState> stmt;

  // Rows go on arriving in the message buffer, not the caller's arena.
  void StopKeeping() {
    if (conn) conn->conn->KeepRowsIn(nullptr);
  }
  // Gives the connection back to the handle, then releases the cursor's
  // own statement.
  void Release() {
    have_row = false;
    StopKeeping();
    if (conn) db->Release(std::exchange(conn, nullptr));
    if (stmt) std::exchange(stmt, nullptr)->Close();
  }
};

using RowsPtr = std::unique_ptr<RowsState>;

// One attempt at running `s` with `params` on `c`: when the statement is not
// prepared there yet, it is prepared in the same round trip as the run.
base::Result<RowsPtr> RunOn(ConnPtr c, StmtState& s, std::span<const std::string_view> params) {
  DBState& db = *s.db;
  const pg::Prepared* p = s.On(c);
  std::optional<base::Result<>> started;
  if (p == nullptr) {
    std::optional<pg::Prepared> prepared;
    started = c->conn->PrepareAndStart(s.query, params, prepared);
    if (!prepared) {
      db.Release(std::move(c));
      return std::unexpected(started->error());
    }
    s.prepared.emplace_back(c, std::move(*prepared));
    p = &s.prepared.back().second;
  }
  // Checked before the run would go out; a run sent with the prepare has
  // been refused by the server by now, for this same reason.
  if (p->num_params != params.size()) {
    db.Release(std::move(c));
    return base::Fail(
        fmt::format("sql: expected {} arguments, got {}", p->num_params, params.size()));
  }
  if (!started) started = c->conn->StartQuery(p->name, params);
  if (!*started) {
    db.Release(std::move(c));
    return std::unexpected(started->error());
  }
  auto rows = std::make_unique<RowsState>();
  rows->db = s.db;
  rows->columns = p->columns;
  rows->conn = std::move(c);
  return rows;
}

// Runs `s` with `params` as Stmt::Query does. While the statement is
// prepared nowhere, each attempt is one of the prepare's, as DB::Prepare
// would make it; an attempt that prepared it and then found its connection
// unusable is the run's first, and so on. Each step has kAttempts, its last
// on a newly opened connection.
base::Result<RowsPtr> Run(StmtState& s, std::span<const std::string_view> params) {
  int prepares = 0, runs = 0;  // attempts that found their connection unusable
  while (true) {
    const int made = s.prepared.empty() ? prepares : runs;
    if (made == kAttempts) {
      return BadConnection();
    }
    auto acquired = s.db->Acquire(made + 1 == kAttempts);
    if (!acquired) return std::unexpected(acquired.error());
    auto done = RunOn(std::move(*acquired), s, params);
    if (done || done.error().code() != base::ErrorCode::kUnusableConnection) return done;
    ++(s.prepared.empty() ? prepares : runs);
  }
}

}  // namespace detail

using detail::ConnPtr;

base::Error NoRowsError() {
  return base::Error(base::ErrorCode::kNotFound, std::string(kErrNoRows));
}

// --- Rows --------------------------------------------------------------

Rows::Rows(std::unique_ptr<detail::RowsState> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    state_ = std::move(o.state_);
  }
  return *this;
}
Rows::~Rows() { (void)Close(); }

bool Rows::Next() {
  if (!state_ || !state_->conn) return false;
  auto more = state_->conn->conn->NextRow(state_->row);
  if (more && *more) {
    state_->have_row = true;
    return true;
  }
  // Fetching is not a step that runs again: a session that ended here (a
  // FATAL error, a closed socket) is reported with its own text.
  if (!more) state_->err = more.error();
  state_->Release();
  return false;
}

base::Result<> Rows::Scan(std::initializer_list<Dest> dests) {
  if (!state_ || !state_->have_row) return base::Fail("sql: Scan called without calling Next");
  const auto& fields = state_->row.fields;
  if (dests.size() != state_->columns.size()) {
    return base::Fail(fmt::format("sql: expected {} destination arguments in Scan, not {}",
                                  state_->columns.size(), dests.size()));
  }
  if (fields.size() != state_->columns.size()) {
    return base::Fail(
        fmt::format("sql: row has {} columns, expected {}", fields.size(), state_->columns.size()));
  }
  std::size_t i = 0;
  for (const Dest& d : dests) {
    const pg::Column& col = state_->columns[i];
    if (auto ok = detail::ConvertInto(col, fields[i], state_->conn->conn->zone(), d); !ok) {
      return base::Fail(base::ErrorCode::kScan,
                        fmt::format("sql: Scan error on column index {}, name {}: {}", i,
                                    detail::Quote(col.name), ok.error().message()));
    }
    ++i;
  }
  return {};
}

void Rows::KeepIn(heap::Arena& arena) {
  if (state_ && state_->conn) state_->conn->conn->KeepRowsIn(&arena);
}

base::Result<> Rows::Err() const {
  if (state_ && state_->err) return std::unexpected(*state_->err);
  return {};
}

base::Result<> Rows::Close() {
  if (!state_ || !state_->conn) return {};
  state_->StopKeeping();  // the rows left are dropped
  auto drained = state_->conn->conn->DrainQuery();
  state_->Release();
  if (!drained) return std::unexpected(drained.error());
  return {};
}

// --- Row ---------------------------------------------------------------

base::Result<> Row::Scan(std::initializer_list<Dest> dests) {
  if (!rows_) return std::unexpected(rows_.error());
  Rows& rows = *rows_;
  if (!rows.Next()) {
    if (auto err = rows.Err(); !err) return err;
    return std::unexpected(NoRowsError());
  }
  if (auto ok = rows.Scan(dests); !ok) {
    (void)rows.Close();
    return ok;
  }
  return rows.Close();
}

// --- Stmt --------------------------------------------------------------

Stmt::Stmt(std::unique_ptr<detail::StmtState> state) : state_(std::move(state)) {}
Stmt::Stmt(Stmt&&) noexcept = default;
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    state_ = std::move(o.state_);
  }
  return *this;
}
Stmt::~Stmt() { (void)Close(); }

base::Result<Rows> Stmt::Query(std::initializer_list<std::string_view> args) {
  if (!state_ || state_->closed) return base::Fail("sql: statement is closed");
  auto rows = detail::Run(*state_, std::span<const std::string_view>(args.begin(), args.size()));
  if (!rows) return std::unexpected(rows.error());
  return Rows(std::move(*rows));
}

Row Stmt::QueryRow(std::initializer_list<std::string_view> args) { return Row(Query(args)); }

base::Result<> Stmt::Close() {
  if (state_) state_->Close();
  return {};
}

// --- DB ----------------------------------------------------------------

DB::DB(std::shared_ptr<detail::DBState> state) : state_(std::move(state)) {}
DB::DB(DB&&) noexcept = default;
DB& DB::operator=(DB&& o) noexcept {
  if (this != &o) {
    (void)Close();
    state_ = std::move(o.state_);
  }
  return *this;
}
DB::~DB() { (void)Close(); }

base::Result<DB> DB::Open(std::string_view driver_name, std::string dsn) {
  if (driver_name != "postgres") {
    return base::Fail(fmt::format("sql: no driver named {}; postgres is the only one",
                                  detail::Quote(driver_name)));
  }
  auto state = std::make_shared<detail::DBState>();
  state->dsn = std::move(dsn);
  return DB(std::move(state));
}

base::Result<Stmt> DB::Prepare(std::string_view query) {
  if (!state_) return base::Fail("sql: database is closed");
  auto& db = *state_;
  return detail::WithRetries(db, [&](ConnPtr c) -> base::Result<Stmt> {
    auto prepared = c->conn->Prepare(query);
    if (!prepared) {
      db.Release(std::move(c));
      return std::unexpected(prepared.error());
    }
    auto stmt = std::make_unique<detail::StmtState>();
    stmt->db = state_;
    stmt->query = std::string(query);
    stmt->prepared.emplace_back(c, std::move(*prepared));
    db.Release(std::move(c));
    return Stmt(std::move(stmt));
  });
}

base::Result<Rows> DB::Query(std::string_view query, std::initializer_list<std::string_view> args) {
  if (!state_) return base::Fail("sql: database is closed");
  auto stmt = std::make_unique<detail::StmtState>();
  stmt->db = state_;
  stmt->query = std::string(query);
  auto rows = detail::Run(*stmt, std::span<const std::string_view>(args.begin(), args.size()));
  if (!rows) {
    stmt->Close();
    return std::unexpected(rows.error());
  }
  (*rows)->stmt = std::move(stmt);
  return Rows(std::move(*rows));
}

Row DB::QueryRow(std::string_view query, std::initializer_list<std::string_view> args) {
  return Row(Query(query, args));
}

base::Result<> DB::Close() {
  if (!state_ || state_->closed) return {};
  state_->closed = true;
  state_->idle.clear();  // each connection says Terminate and closes its socket
  return {};
}

}  // namespace sql
