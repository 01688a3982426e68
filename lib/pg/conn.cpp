#include "lib/pg/conn.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "lib/base/ascii.h"
#include "lib/pg/auth.h"
#include "lib/pg/protocol.h"

namespace pg {
namespace {

// Releases held back for the next command; beyond this many they go out on
// their own, so that what waits stays small.
constexpr int kMaxHeldReleases = 32;
// Distinct parameter names kept from the server's reports. A server sends
// about fifteen; reports of further names are read and dropped, so that a
// session's memory stays bounded whatever the server sends.
constexpr std::size_t kMaxParameters = 64;

// Texts of the environment that the start-up message carries: PGTZ only.
std::optional<std::string> TimeZoneFromEnvironment() {
  const char* tz = std::getenv("PGTZ");
  if (tz == nullptr) return std::nullopt;
  std::string value(tz);
  // "default", in any letter case, leaves the server's own setting.
  if (base::AsciiEqualFold(value, "default")) return std::nullopt;
  return value;
}

// Names the login methods that are refused, for the error text; an unknown code appears as its
// number.
std::string AuthName(std::int32_t code) {
  switch (code) {
    case auth::kKerberosV5:
      return "Kerberos V5";
    case auth::kScmCredentials:
      return "SCM credentials";
    case auth::kGss:
      return "GSSAPI";
    case auth::kSspi:
      return "SSPI";
    default:
      return fmt::format("request {}", code);
  }
}

// Printable ASCII is quoted, so Z gives "Z" in quotes, and other bytes appear in hex, such as
// 0x07. The cast keeps a byte above 0x7f from turning negative where char is signed.
std::string TypeText(char type) {
  if (type >= 0x20 && type < 0x7f) return fmt::format("\"{}\"", type);
  return fmt::format("0x{:02x}", static_cast<unsigned char>(type));
}

}  // namespace

// The body is a run of fields, each a code byte and a zero-terminated text, closed by a zero byte.
// Null means that it broke off before that byte; fields with other codes are read and skipped.
std::optional<ServerErrorFields> ParseErrorFields(std::string_view body) {
  MessageReader r(body);
  ServerErrorFields f;
  std::string localized_severity;
  while (true) {
    const std::uint8_t code = r.Byte();
    // Looked at before the code, so that a body that has run out is not taken for one that was
    // closed.
    if (!r.ok()) return std::nullopt;
    if (code == 0) break;
    const std::string_view value = r.CString();
    if (!r.ok()) return std::nullopt;
    switch (code) {
      case error_field::kSeverityLocalized:
        localized_severity = value;
        break;
      case error_field::kSeverity:
        f.severity = value;
        break;
      case error_field::kCode:
        f.code = value;
        break;
      case error_field::kMessage:
        f.message = value;
        break;
      default:
        break;
    }
  }
  // The localized text is only a fallback, because ServerError compares the severity with the
  // English words FATAL and PANIC.
  if (f.severity.empty()) f.severity = std::move(localized_severity);
  return f;
}

// wire_ is built from sock_, so sock_ has to come first among the members of the class; that
// order, not this list, decides.
Conn::Conn(Socket sock) : sock_(std::move(sock)), wire_(sock_.get()) {}

Conn::~Conn() {
  // The session ends with the server ready for a command: a pooler in front
  // of it (PgBouncer) drops its server connection instead of reusing it when
  // the client leaves while answers are still on their way, so the answers
  // of releases already sent are read first. Releases still held back need
  // not go out: the server drops the session's statements with it.
  if (sock_.valid() && !broken_ && unsettled_ > 0) (void)Settle();
  // Asked again because Settle may have found the connection broken, and then nothing more is sent
  // on it.
  if (sock_.valid() && !broken_) {
    out_.Clear();
    out_.Begin(frontend::kTerminate);
    out_.End();
    (void)wire_.Send(out_.data());
  }
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const ConnInfo& info) {
  auto sock = Dial(info.host, info.port);
  if (!sock) return std::unexpected(sock.error());
  return Start(std::move(*sock), info);
}

// Takes over a connected socket and logs in on it. Every failure of Login marks the connection
// broken, so when `conn` goes away on the error path its destructor sends nothing.
base::Result<std::unique_ptr<Conn>> Conn::Start(Socket sock, const ConnInfo& info) {
  std::unique_ptr<Conn> conn(new Conn(std::move(sock)));
  if (auto ok = conn->Login(info); !ok) {
    // A failed login is reported as it is, never run again elsewhere: a
    // session that ended before it was ready is a failed connection.
    if (ok.error().code() != base::ErrorCode::kUnusableConnection)
      return std::unexpected(ok.error());
    return base::Fail(base::ErrorCode::kIO, ok.error().message());
  }
  return conn;
}

// An unknown name and an empty value look the same. The view points into params_, so a later
// report of the same parameter can invalidate it: use it before the next command.
std::string_view Conn::Parameter(std::string_view name) const {
  const auto it = params_.find(std::string(name));
  return it == params_.end() ? std::string_view() : std::string_view(it->second);
}

// Passes the error through and marks the connection, for failures after which the position in the
// message stream is no longer known.
base::Error Conn::Broken(base::Error f) {
  broken_ = true;
  return f;
}

base::Error Conn::Protocol(std::string_view what) {
  broken_ = true;
  return base::Error(base::ErrorCode::kProtocol, "pg: " + std::string(what));
}

// Turns the body into an error but reads nothing further. Unless broken_ is set, the messages up
// to ReadyForQuery are still to come, and the caller has to take them off the stream.
base::Error Conn::ServerError(std::string_view body) {
  const auto fields = ParseErrorFields(body);
  if (!fields) return Protocol("malformed error message from server");
  std::string text;
  if (!fields->message.empty()) {
    text = "pg: " + OneLine(fields->message);
  } else if (!fields->code.empty()) {
    text = "pg: server sent an error without a message (SQLSTATE " + OneLine(fields->code) + ")";
  } else {
    text = "pg: server sent an error without a message";
  }
  if (fields->severity == "FATAL" || fields->severity == "PANIC") {
    broken_ = true;  // the server ends the session after it
    // Once logged in, a step that meets it may run on another session;
    // a login that the server refuses is its answer.
    if (ready_) return base::Error(base::ErrorCode::kUnusableConnection, std::move(text));
  }
  return base::Error(base::ErrorCode::kServer, std::move(text));
}

base::Result<> Conn::Send() {
  if (auto ok = wire_.Send(out_.data()); !ok) return std::unexpected(Broken(ok.error()));
  return {};
}

base::Result<> Conn::Receive(heap::Arena* keep_rows) {
  while (true) {
    if (auto ok = wire_.Receive(in_, keep_rows); !ok) return std::unexpected(Broken(ok.error()));
    if (in_.type == backend::kNoticeResponse || in_.type == backend::kNotificationResponse)
      continue;
    if (in_.type != backend::kParameterStatus) return {};
    MessageReader r(in_.body);
    std::string name(r.CString());
    std::string value(r.CString());
    if (!r.ok() || !r.AtEnd()) return std::unexpected(Protocol("malformed parameter report"));
    if (name == "TimeZone") zone_ = SessionZone(value);
    if (auto it = params_.find(name); it != params_.end()) {
      it->second = std::move(value);
    } else if (params_.size() < kMaxParameters) {
      params_.emplace(std::move(name), std::move(value));
    }
  }
}

// Expects an ErrorResponse in in_ and reads on to its ReadyForQuery, after which the connection
// takes commands again. It returns an error in every case: the server's own, or the one that
// stopped the reading.
base::Result<> Conn::ErrorUntilReady() {
  in_query_ = false;  // whatever ran is over
  // Has to be built before the loop, whose first Receive replaces the message.
  auto err = ServerError(in_.body);
  if (broken_) return std::unexpected(std::move(err));
  while (true) {
    if (auto ok = Receive(); !ok) return ok;
    if (in_.type == backend::kReadyForQuery) break;
    // Further errors are skipped, so the first one is reported.
    if (in_.type != backend::kErrorResponse) {  // the server skips everything up to Sync
      return std::unexpected(
          Protocol("unexpected message " + TypeText(in_.type) + " after an error"));
    }
  }
  return std::unexpected(std::move(err));
}

base::Result<> Conn::Login(const ConnInfo& info) {
  std::vector<std::pair<std::string_view, std::string_view>> startup = {
      {"user", info.user},
      {"database", info.dbname},
      {"client_encoding", "UTF8"},
      {"datestyle", "ISO, MDY"},
      {"extra_float_digits", "2"}};
  const auto tz = TimeZoneFromEnvironment();
  // `startup` holds views only, so `tz` has to live until the message is built.
  if (tz) startup.emplace_back("TimeZone", *tz);
  out_.Clear();
  // The start-up message is the one that carries no type byte, as the server does not know the
  // protocol version yet.
  out_.Begin(0);
  out_.Int32(kProtocol30);
  for (const auto& [k, v] : startup) {
    // Names and values end at a zero byte on the wire. One inside a value would cut it short, and
    // the server would read the rest as the name of another option.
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
      case backend::kBackendKeyData:  // kept by nobody, as nothing here cancels
        break;
      case backend::kErrorResponse:
        // Marked broken whatever the severity, since a login that met an error is not carried on.
        return std::unexpected(Broken(ServerError(in_.body)));
      case backend::kReadyForQuery:
        // From here on ServerError reports a FATAL error as an unusable connection and no longer
        // as the server's answer to the login.
        ready_ = true;
        return {};
      default:
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " during start-up"));
    }
  }
}

// Answers one request per round until the server sends kOk. A password request gets a single
// answer; SCRAM takes three rounds, and `sasl` admits them only in the order kNone, kStarted,
// kContinued, kVerified. The ScramClient lives outside the loop because it carries the exchange
// from one round to the next.
base::Result<> Conn::Authenticate(const ConnInfo& info) {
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
    if (in_.type == backend::kErrorResponse) return std::unexpected(Broken(ServerError(in_.body)));
    if (in_.type != backend::kAuthentication) {
      return std::unexpected(
          Protocol("unexpected message " + TypeText(in_.type) + " during authentication"));
    }
    MessageReader r(in_.body);
    const std::int32_t code = r.Int32();
    if (!r.ok()) return malformed();
    out_.Clear();
    switch (code) {
      case auth::kOk:
        if (!r.AtEnd()) return malformed();
        // A server that sends kOk in the middle of SCRAM has not shown its signature, so the login
        // fails. With kNone no SCRAM was begun, as when the server wants no password at all.
        if (sasl != Sasl::kNone && sasl != Sasl::kVerified) {
          return std::unexpected(
              Protocol("server accepted the login before proving it knows the password"));
        }
        return {};
      case auth::kCleartextPassword:
        out_.Begin(frontend::kPassword);
        out_.CString(info.password);
        out_.End();
        break;
      case auth::kMd5Password: {
        const std::string_view salt = r.Bytes(4);
        if (!r.ok() || !r.AtEnd()) return malformed();
        out_.Begin(frontend::kPassword);
        out_.CString(Md5PasswordAnswer(info.user, info.password, salt));
        out_.End();
        break;
      }
      case auth::kSasl: {  // the list of mechanisms
        if (sasl != Sasl::kNone) return malformed();
        bool scram_offered = false;
        // Reads the names to the end even after a match, so that AtEnd can tell whether the list
        // was well formed.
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
        out_.Begin(frontend::kPassword);
        out_.CString("SCRAM-SHA-256");
        // The first SASL answer names the mechanism and gives the length of its data; the later
        // one is data only and runs to the end of the message.
        out_.Int32(static_cast<std::int32_t>(first.size()));
        out_.Bytes(first);
        out_.End();
        sasl = Sasl::kStarted;
        break;
      }
      case auth::kSaslContinue: {
        if (sasl != Sasl::kStarted) return malformed();
        auto final_msg = scram->ClientFinal(r.Bytes(r.remaining()));
        if (!final_msg) return std::unexpected(Protocol(final_msg.error().message()));
        out_.Begin(frontend::kPassword);
        out_.Bytes(*final_msg);
        out_.End();
        sasl = Sasl::kContinued;
        break;
      }
      case auth::kSaslFinal: {
        if (sasl != Sasl::kContinued) return malformed();
        if (auto ok = scram->VerifyServerFinal(r.Bytes(r.remaining())); !ok) {
          return std::unexpected(Protocol(ok.error().message()));
        }
        sasl = Sasl::kVerified;
        // Skips the Send below: the server's final message wants no answer, and its kOk comes
        // next.
        continue;
      }
      default:
        return std::unexpected(Protocol(AuthName(code) + " authentication is not supported"));
    }
    if (auto ok = Send(); !ok) return ok;
  }
}

base::Result<> Conn::CheckQuery(std::string_view query) const {
  if (in_query_) return base::Fail("pg: a query is still running on this connection");
  if (query.find('\0') != std::string_view::npos) {
    return base::Fail("pg: statement text contains a NUL byte");
  }
  return {};
}

base::Result<> Conn::CheckParams(std::span<const std::string_view> params) const {
  if (in_query_) return base::Fail("pg: a query is still running on this connection");
  if (params.size() > static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    return base::Fail("pg: too many parameters");
  }
  for (std::string_view p : params) {
    if (p.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return base::Fail("pg: parameter too long");
    }
  }
  return {};
}

base::Result<> Conn::BeginCommand() {
  if (auto ok = Settle(); !ok) return ok;
  out_.Clear();
  TakeHeldReleases();
  return {};
}

std::string Conn::QueueParse(std::string_view query) {
  std::string name = "qb" + std::to_string(++next_statement_);
  out_.Begin(frontend::kParse);
  out_.CString(name);
  out_.CString(query);
  out_.Int16(0);
  out_.End();
  out_.Begin(frontend::kDescribe);
  out_.Byte(frontend::kStatement);
  out_.CString(name);
  out_.End();
  return name;
}

void Conn::QueueRun(std::string_view statement, std::span<const std::string_view> params) {
  out_.Begin(frontend::kBind);
  out_.CString("");  // the unnamed portal, ended by Sync
  out_.CString(statement);
  out_.Int16(0);  // all parameters as text
  out_.Int16(static_cast<std::int16_t>(params.size()));
  for (std::string_view p : params) {
    out_.Int32(static_cast<std::int32_t>(p.size()));
    out_.Bytes(p);
  }
  out_.Int16(0);  // all results as text
  out_.End();
  out_.Begin(frontend::kExecute);
  out_.CString("");
  out_.Int32(0);  // every row
  out_.End();
}

base::Result<> Conn::SendCommand() {
  out_.Begin(frontend::kSync);
  out_.End();
  if (auto ok = Send(); !ok) return ok;
  return Settle();
}

base::Result<Prepared> Conn::Prepare(std::string_view query) {
  if (auto ok = CheckQuery(query); !ok) return std::unexpected(ok.error());
  if (auto ok = BeginCommand(); !ok) return std::unexpected(ok.error());
  Prepared p;
  p.name = QueueParse(query);
  if (auto ok = SendCommand(); !ok) return std::unexpected(ok.error());
  if (auto ok = ReadDescription(p, true); !ok) return std::unexpected(ok.error());
  return p;
}

base::Result<> Conn::ReadDescription(Prepared& p, bool then_ready) {
  while (true) {
    if (auto ok = Receive(); !ok) return ok;
    MessageReader r(in_.body);
    switch (in_.type) {
      case backend::kParseComplete:
        break;
      case backend::kParameterDescription: {
        const std::int16_t n = r.Int16();
        for (int k = 0; k < n; ++k) r.Int32();
        if (!r.ok() || n < 0 || !r.AtEnd()) {
          return std::unexpected(Protocol("malformed parameter description"));
        }
        p.num_params = static_cast<std::size_t>(n);
        break;
      }
      case backend::kNoData:
        if (!then_ready) return {};
        break;
      case backend::kRowDescription: {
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
        if (!then_ready) return {};
        break;
      }
      case backend::kErrorResponse:
        return ErrorUntilReady();
      case backend::kReadyForQuery:
        // Ahead of the run's answers it would say that the run was skipped.
        if (then_ready) return {};
        [[fallthrough]];
      default:
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " while preparing"));
    }
  }
}

// Reads the answers to releases already sent. Each release has its own Sync, so unsettled_ goes
// down once per ReadyForQuery and not at CloseComplete: with 3 releases the loop reads three pairs
// of messages. An error about a release is dropped as long as the session survives it.
base::Result<> Conn::Settle() {
  while (unsettled_ > 0) {
    if (auto ok = Receive(); !ok) return ok;
    switch (in_.type) {
      case backend::kCloseComplete:
        break;
      case backend::kErrorResponse: {
        auto err = ErrorUntilReady().error();
        if (broken_) return std::unexpected(std::move(err));
        --unsettled_;  // read through its ReadyForQuery
        break;
      }
      case backend::kReadyForQuery:
        --unsettled_;
        break;
      default:
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " while closing"));
    }
  }
  return {};
}

// Queues the release and normally sends nothing. Calls 1 to 31 return at once; the 32nd brings the
// count to the limit, sends all 32 and reads their answers. An error from that call may therefore
// concern the connection and not this statement.
base::Result<> Conn::CloseStatement(std::string_view name) {
  if (in_query_) return base::Fail("pg: a query is still running on this connection");
  held_releases_.Begin(frontend::kClose);
  held_releases_.Byte(frontend::kStatement);
  held_releases_.CString(name);
  held_releases_.End();
  // A Sync of its own for each release: after an error the server skips everything up to the next
  // Sync, which would otherwise take the releases behind it along.
  held_releases_.Begin(frontend::kSync);
  held_releases_.End();
  if (++held_count_ < kMaxHeldReleases) return {};
  if (auto ok = Settle(); !ok) return ok;
  out_.Clear();
  TakeHeldReleases();
  if (auto ok = Send(); !ok) return ok;
  return Settle();
}

// Moves the queued bytes to the end of out_, so it belongs after out_.Clear() and before the
// command's own messages. From then on the releases count in unsettled_, and Settle expects their
// answers.
void Conn::TakeHeldReleases() {
  if (held_count_ == 0) return;
  out_.Bytes(held_releases_.data());
  unsettled_ += held_count_;
  held_releases_.Clear();
  held_count_ = 0;
}

base::Result<> Conn::StartQuery(std::string_view statement,
                                std::span<const std::string_view> params) {
  if (auto ok = CheckParams(params); !ok) return ok;
  if (auto ok = BeginCommand(); !ok) return ok;
  QueueRun(statement, params);
  if (auto ok = SendCommand(); !ok) return ok;
  return ReadBindComplete();
}

base::Result<> Conn::PrepareAndStart(std::string_view query,
                                     std::span<const std::string_view> params,
                                     std::optional<Prepared>& prepared) {
  prepared.reset();
  if (auto ok = CheckQuery(query); !ok) return ok;
  if (auto refused = CheckParams(params); !refused) {
    // Refused only after the statement, as StartQuery would refuse them.
    auto p = Prepare(query);
    if (!p) return std::unexpected(p.error());
    prepared = std::move(*p);
    return refused;
  }
  if (auto ok = BeginCommand(); !ok) return ok;
  Prepared p;
  p.name = QueueParse(query);
  QueueRun(p.name, params);
  if (auto ok = SendCommand(); !ok) return ok;
  if (auto ok = ReadDescription(p, false); !ok) return ok;
  prepared = std::move(p);
  return ReadBindComplete();
}

base::Result<> Conn::ReadBindComplete() {
  if (auto ok = Receive(); !ok) return ok;
  switch (in_.type) {
    case backend::kBindComplete:
      in_query_ = true;
      complete_ = false;
      return {};
    case backend::kErrorResponse:
      return ErrorUntilReady();
    default:
      return std::unexpected(
          Protocol("unexpected message " + TypeText(in_.type) + " while binding"));
  }
}

base::Result<bool> Conn::NextRow(Row& row) {
  while (in_query_) {
    if (auto ok = Receive(keep_rows_); !ok) {
      in_query_ = false;
      return std::unexpected(ok.error());
    }
    MessageReader r(in_.data);
    switch (in_.type) {
      case backend::kDataRow: {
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
      case backend::kCommandComplete:
      case backend::kEmptyQueryResponse:
        complete_ = true;
        break;
      case backend::kPortalSuspended:  // the Execute asked for every row, so rows are missing
        in_query_ = false;
        return std::unexpected(Protocol("server sent PortalSuspended instead of CommandComplete"));
      case backend::kErrorResponse:
        return std::unexpected(ErrorUntilReady().error());
      case backend::kReadyForQuery:
        in_query_ = false;
        // Without its CommandComplete the result may lack rows: an empty
        // answer here must not pass for an empty result.
        if (!complete_)
          return std::unexpected(Protocol("server ended the result without CommandComplete"));
        return false;
      default:
        in_query_ = false;
        return std::unexpected(
            Protocol("unexpected message " + TypeText(in_.type) + " while reading rows"));
    }
  }
  return false;
}

// Reads the rest of a result and throws the rows away, so that the connection is free again. An
// error that the server meets on a later row is still reported; with no query running it returns
// at once.
base::Result<> Conn::DrainQuery() {
  Row row;
  while (true) {
    auto more = NextRow(row);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace pg
