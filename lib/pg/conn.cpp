#include "lib/pg/conn.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "lib/base/ascii.h"
#include "lib/pg/auth.h"

namespace pg {
namespace {

constexpr std::int32_t kProtocol30 = 3 << 16;
// Releases sent whose answers may wait unread.
constexpr int kMaxUnsettled = 32;

// Texts of the environment that the start-up message carries: PGTZ only.
std::optional<std::string> TimeZoneFromEnvironment() {
  const char* tz = std::getenv("PGTZ");
  if (tz == nullptr) return std::nullopt;
  std::string value(tz);
  // As libpq: "default" means the server's own setting.
  if (base::AsciiEqualFold(value, "default")) return std::nullopt;
  return value;
}

std::string AuthName(std::int32_t code) {
  switch (code) {
    case 2:
      return "Kerberos V5";
    case 6:
      return "SCM credentials";
    case 7:
      return "GSSAPI";
    case 9:
      return "SSPI";
    default:
      return fmt::format("request {}", code);
  }
}

std::string TypeText(char type) {
  if (type >= 0x20 && type < 0x7f) return fmt::format("\"{}\"", type);
  return fmt::format("0x{:02x}", static_cast<unsigned char>(type));
}

}  // namespace

std::optional<ServerErrorFields> ParseErrorFields(std::string_view body) {
  MessageReader r(body);
  ServerErrorFields f;
  std::string localized_severity;
  while (true) {
    const std::uint8_t code = r.Byte();
    if (!r.ok()) return std::nullopt;
    if (code == 0) break;
    const std::string_view value = r.CString();
    if (!r.ok()) return std::nullopt;
    switch (code) {
      case 'S':
        localized_severity = value;
        break;
      case 'V':
        f.severity = value;
        break;
      case 'C':
        f.code = value;
        break;
      case 'M':
        f.message = value;
        break;
      default:
        break;
    }
  }
  if (f.severity.empty()) f.severity = std::move(localized_severity);
  return f;
}

Conn::Conn(Socket sock) : sock_(std::move(sock)), wire_(sock_.fd()) {}

Conn::~Conn() {
  // The session ends with the server ready for a command: a pooler in front
  // of it (PgBouncer) drops its server connection instead of reusing it when
  // the client leaves while answers are still on their way, so the answers
  // of releases are read first.
  if (sock_.valid() && !broken_ && unsettled_ > 0) (void)Settle();
  if (sock_.valid() && !broken_) {
    out_.Clear();
    out_.Begin('X');
    out_.End();
    (void)wire_.Send(out_.data());
  }
}

Result<std::unique_ptr<Conn>> Conn::Open(const ConnInfo& info) {
  auto sock = Dial(info.host, info.port);
  if (!sock) return std::unexpected(sock.error());
  return Start(std::move(*sock), info);
}

Result<std::unique_ptr<Conn>> Conn::Start(Socket sock, const ConnInfo& info) {
  std::unique_ptr<Conn> conn(new Conn(std::move(sock)));
  if (auto ok = conn->Login(info); !ok) {
    auto f = ok.error();
    f.unusable = false;  // a failed login is reported as it is, never retried
    return std::unexpected(std::move(f));
  }
  return conn;
}

std::string_view Conn::Parameter(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

Failure Conn::Broken(Failure f) {
  broken_ = true;
  return f;
}

Failure Conn::Protocol(std::string_view what) {
  broken_ = true;
  return Failure{"pq: " + std::string(what), false};
}

Failure Conn::ServerError(std::string_view body) {
  const auto fields = ParseErrorFields(body);
  if (!fields) return Protocol("malformed error message from server");
  Failure f{"pq: " + OneLine(fields->message), false};
  if (fields->severity == "FATAL" || fields->severity == "PANIC") {
    broken_ = true;  // the server ends the session after it
    f.unusable = true;
  }
  return f;
}

Result<> Conn::Send() {
  if (auto ok = wire_.Send(out_.data()); !ok) return std::unexpected(Broken(ok.error()));
  return {};
}

Result<> Conn::Receive() {
  while (true) {
    if (auto ok = wire_.Receive(in_); !ok) return std::unexpected(Broken(ok.error()));
    if (in_.type == 'N' || in_.type == 'A') continue;  // notices, notifications
    if (in_.type != 'S') return {};
    MessageReader r(in_.body);
    std::string name(r.CString());
    std::string value(r.CString());
    if (!r.ok() || !r.AtEnd()) return std::unexpected(Protocol("malformed parameter report"));
    if (name == "TimeZone") zone_ = SessionZone(value);
    bool found = false;
    for (auto& [k, v] : params_) {
      if (k == name) {
        v = value;
        found = true;
      }
    }
    if (!found) params_.emplace_back(std::move(name), std::move(value));
  }
}

Result<> Conn::ErrorUntilReady() {
  in_query_ = false;  // whatever ran is over
  auto err = ServerError(in_.body);
  if (broken_) return std::unexpected(std::move(err));
  while (true) {
    if (auto ok = Receive(); !ok) return ok;
    if (in_.type == 'Z') break;
    if (in_.type != 'E') {  // the server skips everything up to Sync
      return std::unexpected(
          Protocol("unexpected message " + TypeText(in_.type) + " after an error"));
    }
  }
  return std::unexpected(std::move(err));
}

Result<> Conn::Login(const ConnInfo& info) {
  std::vector<std::pair<std::string_view, std::string_view>> startup = {
      {"user", info.user},
      {"database", info.dbname},
      {"client_encoding", "UTF8"},
      {"datestyle", "ISO, MDY"},
      {"extra_float_digits", "2"}};
  const auto tz = TimeZoneFromEnvironment();
  if (tz) startup.emplace_back("TimeZone", *tz);
  out_.Clear();
  out_.Begin(0);
  out_.Int32(kProtocol30);
  for (const auto& [k, v] : startup) {
    if (v.find('\0') != std::string_view::npos) {
      return std::unexpected(
          Protocol("connection option \"" + std::string(k) + "\" contains a NUL byte"));
    }
    out_.CString(k);
    out_.CString(v);
  }
  out_.CString("");
  out_.End();
  if (auto ok = Send(); !ok) return ok;
  if (auto ok = Authenticate(info); !ok) return ok;
  while (true) {
    if (auto ok = Receive(); !ok) return ok;
    switch (in_.type) {
      case 'K':  // BackendKeyData: kept by nobody, as nothing here cancels
        break;
      case 'E':
        return std::unexpected(Broken(ServerError(in_.body)));
      case 'Z':
        return {};
      default:
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " during start-up"));
    }
  }
}

Result<> Conn::Authenticate(const ConnInfo& info) {
  if (info.password.find('\0') != std::string::npos) {
    return std::unexpected(Protocol("the password contains a NUL byte"));
  }
  std::optional<ScramClient> scram;
  enum class Sasl { kNone, kStarted, kContinued, kVerified } sasl = Sasl::kNone;
  auto malformed = [this] {
    return std::unexpected(Protocol("malformed authentication request from server"));
  };
  while (true) {
    if (auto ok = Receive(); !ok) return ok;
    if (in_.type == 'E') return std::unexpected(Broken(ServerError(in_.body)));
    if (in_.type != 'R') {
      return std::unexpected(
          Protocol("unexpected message " + TypeText(in_.type) + " during authentication"));
    }
    MessageReader r(in_.body);
    const std::int32_t code = r.Int32();
    if (!r.ok()) return malformed();
    out_.Clear();
    switch (code) {
      case 0:  // AuthenticationOk
        if (!r.AtEnd()) return malformed();
        if (sasl != Sasl::kNone && sasl != Sasl::kVerified) {
          return std::unexpected(
              Protocol("server accepted the login before proving it knows the password"));
        }
        return {};
      case 3:  // clear-text password
        out_.Begin('p');
        out_.CString(info.password);
        out_.End();
        break;
      case 5: {  // MD5
        const std::string_view salt = r.Bytes(4);
        if (!r.ok() || !r.AtEnd()) return malformed();
        out_.Begin('p');
        out_.CString(Md5PasswordAnswer(info.user, info.password, salt));
        out_.End();
        break;
      }
      case 10: {  // SASL: the list of mechanisms
        if (sasl != Sasl::kNone) return malformed();
        bool scram_offered = false;
        for (std::string_view m = r.CString(); r.ok() && !m.empty(); m = r.CString()) {
          if (m == "SCRAM-SHA-256") scram_offered = true;
        }
        if (!r.ok() || !r.AtEnd()) return malformed();
        if (!scram_offered) {
          return std::unexpected(
              Protocol("none of the server's SASL authentication mechanisms are supported"));
        }
        scram.emplace("", info.password);
        const std::string first = scram->ClientFirst();
        out_.Begin('p');
        out_.CString("SCRAM-SHA-256");
        out_.Int32(static_cast<std::int32_t>(first.size()));
        out_.Bytes(first);
        out_.End();
        sasl = Sasl::kStarted;
        break;
      }
      case 11: {  // SASLContinue
        if (sasl != Sasl::kStarted) return malformed();
        auto final_msg = scram->ClientFinal(r.Bytes(r.remaining()));
        if (!final_msg) return std::unexpected(Protocol(final_msg.error().message()));
        out_.Begin('p');
        out_.Bytes(*final_msg);
        out_.End();
        sasl = Sasl::kContinued;
        break;
      }
      case 12: {  // SASLFinal
        if (sasl != Sasl::kContinued) return malformed();
        if (auto ok = scram->VerifyServerFinal(r.Bytes(r.remaining())); !ok) {
          return std::unexpected(Protocol(ok.error().message()));
        }
        sasl = Sasl::kVerified;
        continue;
      }
      default:
        return std::unexpected(Protocol(AuthName(code) + " authentication is not supported"));
    }
    if (auto ok = Send(); !ok) return ok;
  }
}

Result<Prepared> Conn::Prepare(std::string_view query) {
  if (in_query_) return Fail("pq: a query is still running on this connection");
  if (query.find('\0') != std::string_view::npos) {
    return Fail("pq: statement text contains a NUL byte");
  }
  if (auto ok = Settle(); !ok) return std::unexpected(ok.error());
  Prepared p;
  p.name = "qb" + std::to_string(++next_statement_);
  out_.Clear();
  out_.Begin('P');
  out_.CString(p.name);
  out_.CString(query);
  out_.Int16(0);
  out_.End();
  out_.Begin('D');
  out_.Bytes("S");
  out_.CString(p.name);
  out_.End();
  out_.Begin('S');
  out_.End();
  if (auto ok = Send(); !ok) return std::unexpected(ok.error());
  while (true) {
    if (auto ok = Receive(); !ok) return std::unexpected(ok.error());
    MessageReader r(in_.body);
    switch (in_.type) {
      case '1':  // ParseComplete
      case 'n':  // NoData
        break;
      case 't': {
        const std::int16_t n = r.Int16();
        for (int k = 0; k < n; ++k) r.Int32();
        if (!r.ok() || n < 0 || !r.AtEnd()) {
          return std::unexpected(Protocol("malformed parameter description"));
        }
        p.num_params = static_cast<std::size_t>(n);
        break;
      }
      case 'T': {
        const std::int16_t n = r.Int16();
        p.columns.clear();
        for (int k = 0; k < n && r.ok(); ++k) {
          Column c;
          c.name = r.CString();
          r.Int32();  // table
          r.Int16();  // column number
          c.type_oid = static_cast<std::uint32_t>(r.Int32());
          r.Int16();  // size
          r.Int32();  // modifier
          r.Int16();  // format
          p.columns.push_back(std::move(c));
        }
        if (!r.ok() || n < 0 || !r.AtEnd()) {
          return std::unexpected(Protocol("malformed row description"));
        }
        break;
      }
      case 'E':
        return std::unexpected(ErrorUntilReady().error());
      case 'Z':
        return p;
      default:
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " while preparing"));
    }
  }
}

Result<> Conn::Settle() {
  while (unsettled_ > 0) {
    if (auto ok = Receive(); !ok) return ok;
    switch (in_.type) {
      case '3':  // CloseComplete
        break;
      case 'E': {
        auto err = ErrorUntilReady().error();
        if (broken_) return std::unexpected(std::move(err));
        --unsettled_;  // read through its ReadyForQuery
        break;
      }
      case 'Z':
        --unsettled_;
        break;
      default:
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " while closing"));
    }
  }
  return {};
}

Result<> Conn::CloseStatement(std::string_view name) {
  if (in_query_) return Fail("pq: a query is still running on this connection");
  // Releases in a row need no answer in between, but a bounded number keeps
  // the server from blocking on answers nobody reads.
  if (unsettled_ >= kMaxUnsettled) {
    if (auto ok = Settle(); !ok) return ok;
  }
  out_.Clear();
  out_.Begin('C');
  out_.Bytes("S");
  out_.CString(name);
  out_.End();
  out_.Begin('S');
  out_.End();
  if (auto ok = Send(); !ok) return ok;
  ++unsettled_;
  return {};
}

Result<> Conn::StartQuery(std::string_view statement, std::span<const std::string_view> params) {
  if (in_query_) return Fail("pq: a query is still running on this connection");
  if (params.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    return Fail("pq: too many parameters");
  }
  if (auto ok = Settle(); !ok) return ok;
  out_.Clear();
  out_.Begin('B');
  out_.CString("");  // the unnamed portal, ended by Sync
  out_.CString(statement);
  out_.Int16(0);  // all parameters as text
  out_.Int16(static_cast<std::int16_t>(params.size()));
  for (std::string_view p : params) {
    if (p.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return Fail("pq: parameter too long");
    }
    out_.Int32(static_cast<std::int32_t>(p.size()));
    out_.Bytes(p);
  }
  out_.Int16(0);  // all results as text
  out_.End();
  out_.Begin('E');
  out_.CString("");
  out_.Int32(0);  // every row
  out_.End();
  out_.Begin('S');
  out_.End();
  if (auto ok = Send(); !ok) return ok;
  if (auto ok = Receive(); !ok) return ok;
  switch (in_.type) {
    case '2':  // BindComplete
      in_query_ = true;
      return {};
    case 'E':
      return ErrorUntilReady();
    default:
      return std::unexpected(
          Protocol("unexpected message " + TypeText(in_.type) + " while binding"));
  }
}

Result<bool> Conn::NextRow(Row& row) {
  while (in_query_) {
    if (auto ok = Receive(); !ok) {
      in_query_ = false;
      return std::unexpected(ok.error());
    }
    MessageReader r(in_.body);
    switch (in_.type) {
      case 'D': {
        const std::int16_t n = r.Int16();
        row.fields.clear();
        for (int k = 0; k < n && r.ok(); ++k) {
          const std::int32_t len = r.Int32();
          if (len == -1) {
            row.fields.emplace_back(std::nullopt);
          } else if (len < 0) {
            break;
          } else {
            row.fields.emplace_back(r.Bytes(static_cast<std::size_t>(len)));
          }
        }
        if (!r.ok() || n < 0 || row.fields.size() != static_cast<std::size_t>(n) || !r.AtEnd()) {
          in_query_ = false;
          return std::unexpected(Protocol("malformed data row"));
        }
        return true;
      }
      case 'C':  // CommandComplete
      case 'I':  // EmptyQueryResponse
      case 's':  // PortalSuspended
        break;
      case 'E':
        return std::unexpected(ErrorUntilReady().error());
      case 'Z':
        in_query_ = false;
        return false;
      default:
        in_query_ = false;
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " while reading rows"));
    }
  }
  return false;
}

Result<> Conn::DrainQuery() {
  Row row;
  while (true) {
    auto more = NextRow(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace pg
