// A hostile or broken PostgreSQL server, played from the input, against the
// client: log in, prepare a statement, run it, read every row and scan each
// value into every kind of destination (numbers, text, points in time),
// release the statement, end the session.
//
// The first byte chooses the login: bit 0 puts a complete, successful
// trust login in front of the rest (so the fuzzer spends its time on the
// query messages), bit 1 gives the client a password; bit 2 keeps the rows
// in an arena, whose views of them are all read again at the end; bit 3
// sends the run in the same write as the prepare. The rest is what the
// server sends, byte for byte, after which it closes its end. Whatever it
// sends, every step must end with a value or a failure with a text; nothing
// may crash, hang or read past a message.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/heap/arena.h"
#include "lib/pg/conn.h"
#include "lib/pg/conninfo.h"
#include "lib/pg/wire.h"
#include "lib/sql/convert.h"
#include "lib/sql/sql.h"
#include "lib/time/time.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "pg fuzz: %s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

// Failure texts reach readers as the body of an error answer: one line.
void Check(std::string_view message) {
  if (message.empty()) Fail("a failure without a text");
  if (message.find('\n') != message.npos) Fail("a failure text of more than one line", message);
}
void Check(const base::Error& e) { Check(e.message()); }

template <class T>
bool Ok(const base::Result<T>& r) {
  if (!r) Check(r.error());
  return r.has_value();
}

void Put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(char(v >> shift));
}

std::string Message(char type, std::string_view body) {
  std::string m(1, type);
  Put32(m, std::uint32_t(body.size() + 4));
  m.append(body);
  return m;
}

// What a server that trusts the client says before the first query.
std::string TrustLogin() {
  using namespace std::string_view_literals;
  return Message('R', "\0\0\0\0"sv) + Message('S', "TimeZone\0Europe/Sarajevo\0"sv) +
         Message('S',
                 "server_version\0"
                 "15.0\0"sv) +
         Message('K', "\0\0\0\1\0\0\0\2"sv) + Message('Z', "I"sv);
}

void Session(int fd, const pg::ConnInfo& info, bool keep, bool at_once) {
  auto conn = pg::Conn::Start(pg::Socket(fd), info);
  if (!Ok(conn)) return;
  pg::Conn& c = **conn;
  heap::Arena memory;
  std::vector<std::string_view> kept;
  constexpr std::string_view kQuery = "select id, title, created_at from articles where id = $1";
  const std::string_view params[] = {"42"};
  std::optional<pg::Prepared> stmt;
  if (at_once) {
    const auto started = c.PrepareAndStart(kQuery, params, stmt);
    if (!Ok(started)) return;
    if (!stmt) Fail("a run started without its statement");
  } else {
    auto prepared = c.Prepare(kQuery);
    if (!Ok(prepared)) return;
    stmt = std::move(*prepared);
    if (!Ok(c.StartQuery(stmt->name, params))) return;
  }
  if (keep) c.KeepRowsIn(&memory);
  pg::Row row;
  for (;;) {
    auto more = c.NextRow(row);
    if (!Ok(more) || !*more) break;
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
      if (i >= stmt->columns.size()) continue;
      // Every destination the article queries scan into, whatever the column.
      std::int64_t number;
      std::string text;
      std::string_view view;
      timeutil::Time time;
      for (const sql::Dest& dest :
           {sql::Dest(&number), sql::Dest(&text), sql::Dest(&view), sql::Dest(&time)}) {
        auto stored = sql::detail::ConvertInto(stmt->columns[i], row.fields[i], c.zone(), dest);
        if (!stored) Check(stored.error().message());
      }
      if (keep) kept.push_back(view);
    }
  }
  if (c.in_query() && !c.broken()) (void)Ok(c.DrainQuery());
  if (!c.broken()) (void)Ok(c.CloseStatement(stmt->name));
  c.KeepRowsIn(nullptr);
  // Every kept view must still be readable (the sanitizer checks each byte).
  std::size_t sum = 0;
  for (std::string_view v : kept) {
    for (char ch : v) sum += static_cast<unsigned char>(ch);
  }
  if (sum == SIZE_MAX) Fail("unreachable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string script = (data[0] & 1) ? TrustLogin() : std::string();
  script.append(reinterpret_cast<const char*>(data + 1), size - 1);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Fail("socketpair");
  // The server side writes its script and closes, and reads whatever the
  // client sends so the client never blocks on a full buffer.
  std::thread server([fd = sv[1], &script] {
    std::size_t sent = 0;
    while (sent < script.size()) {
      ssize_t n = send(fd, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    shutdown(fd, SHUT_WR);
    char sink[4096];
    while (read(fd, sink, sizeof sink) > 0) {
    }
    close(fd);
  });

  pg::ConnInfo info;
  info.user = "quellbrook";
  info.dbname = "quellbrookweb";
  info.password = (data[0] & 2) ? "s3cret" : "";
  Session(sv[0], info, (data[0] & 4) != 0,
          (data[0] & 8) != 0);  // the Conn owns and closes the client's end
  server.join();
  return 0;
}
