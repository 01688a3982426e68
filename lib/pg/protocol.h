// The codes of the PostgreSQL frontend/backend protocol 3.0 that this
// client sends or reads: message types, authentication requests, and the
// fields of an error report.
#pragma once

#include <cstdint>

namespace pg {

// The first byte of each message the server sends.
namespace backend {
inline constexpr char kAuthentication = 'R';
inline constexpr char kBackendKeyData = 'K';
inline constexpr char kBindComplete = '2';
inline constexpr char kCloseComplete = '3';
inline constexpr char kCommandComplete = 'C';
inline constexpr char kCopyData = 'd';
inline constexpr char kDataRow = 'D';
inline constexpr char kEmptyQueryResponse = 'I';
inline constexpr char kErrorResponse = 'E';
inline constexpr char kFunctionCallResponse = 'V';
inline constexpr char kNoData = 'n';
inline constexpr char kNoticeResponse = 'N';
inline constexpr char kNotificationResponse = 'A';
inline constexpr char kParameterDescription = 't';
inline constexpr char kParameterStatus = 'S';
inline constexpr char kParseComplete = '1';
inline constexpr char kPortalSuspended = 's';
inline constexpr char kReadyForQuery = 'Z';
inline constexpr char kRowDescription = 'T';
}  // namespace backend

// The first byte of each message this client sends; the start-up message
// has none.
namespace frontend {
inline constexpr char kBind = 'B';
inline constexpr char kClose = 'C';
inline constexpr char kDescribe = 'D';
inline constexpr char kExecute = 'E';
inline constexpr char kParse = 'P';
inline constexpr char kPassword = 'p';  // every answer of a login: password, SASL
inline constexpr char kSync = 'S';
inline constexpr char kTerminate = 'X';
// What Describe and Close name: a prepared statement (or 'P', a portal).
inline constexpr char kStatement = 'S';
}  // namespace frontend

// The protocol version of the start-up message: 3.0.
inline constexpr std::int32_t kProtocol30 = 3 << 16;

// The request codes of an Authentication message.
namespace auth {
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kKerberosV5 = 2;
inline constexpr std::int32_t kCleartextPassword = 3;
inline constexpr std::int32_t kMd5Password = 5;
inline constexpr std::int32_t kScmCredentials = 6;
inline constexpr std::int32_t kGss = 7;
inline constexpr std::int32_t kSspi = 9;
inline constexpr std::int32_t kSasl = 10;
inline constexpr std::int32_t kSaslContinue = 11;
inline constexpr std::int32_t kSaslFinal = 12;
}  // namespace auth

// The field codes of an ErrorResponse or NoticeResponse that this client
// reads.
namespace error_field {
inline constexpr char kSeverityLocalized = 'S';
inline constexpr char kSeverity = 'V';  // never localized
inline constexpr char kCode = 'C';      // SQLSTATE
inline constexpr char kMessage = 'M';   // the primary message
}  // namespace error_field

}  // namespace pg
