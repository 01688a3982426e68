/*
 * Splits a request target into its parts and checks Host values. ParseTarget peels the target from
 * the left: scheme and authority if it is in absolute form, then the query from the first "?" on,
 * and last the path, which PathUnescape decodes. IsValidHost stands apart: it checks a bracketed
 * literal or a name, then the port. ParseTarget stores the authority without calling it, so a
 * caller that needs a valid host has to ask for that itself.
 */
#include "lib/http/target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

#include "lib/http/chars.h"

namespace http {
namespace {

using detail::HexValue;

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// reg-name: unreserved characters, sub-delims and %XX escapes, possibly
// none at all. An IPv4 address is one too.
bool IsRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (IsUnreserved(s[i]) || IsSubDelim(s[i])) continue;
    // An escape needs two more characters: in "a%4" i is 1 and i + 2 equals the size 3, so the
    // name is refused before s[i + 2] is read.
    if (s[i] != '%' || i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

// What stands between the brackets of an IP literal: an IPv6 address, or
// "v", hexadecimal digits, "." and a future address format's text.
bool IsIpLiteral(std::string_view s) {
  if (s.starts_with('v') || s.starts_with('V')) {
    const std::size_t dot = s.find('.');
    // Turns down "v.x" and "v1.", whose empty parts all_of would accept, and "v1", which has no
    // dot to split at.
    if (dot == 1 || dot == std::string_view::npos || dot + 1 == s.size()) return false;
    return std::all_of(s.begin() + 1, s.begin() + dot, [](char c) { return HexValue(c) >= 0; }) &&
           std::all_of(s.begin() + dot + 1, s.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
  }
  char text[INET6_ADDRSTRLEN];
  if (s.empty() || s.size() >= sizeof text) return false;
  std::copy(s.begin(), s.end(), text);
  text[s.size()] = '\0';
  in6_addr addr;
  return ::inet_pton(AF_INET6, text, &addr) == 1;
}

// The length of the "scheme:" prefix of `s` without its colon, 0 if none.
std::size_t SchemeLength(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

bool IsValidHost(std::string_view host) {
  std::string_view rest = host;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(rest.substr(1, close - 1))) return false;
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t colon = rest.find(':');
    if (!IsRegName(rest.substr(0, colon))) return false;
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
  }
  if (rest.empty()) return true;
  // all_of accepts an empty range, so a colon without digits passes. In "a:b:c" the rest is ":b:c"
  // and fails at "b".
  return rest[0] == ':' && std::all_of(rest.begin() + 1, rest.end(), IsDigit);
}

base::Result<std::string> PathUnescape(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '%') {
      out.push_back(escaped[i]);
      continue;
    }
    const int hi = i + 1 < escaped.size() ? HexValue(escaped[i + 1]) : -1;
    const int lo = i + 2 < escaped.size() ? HexValue(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return base::Fail("invalid URL escape \"" + std::string(escaped.substr(i, 3)) + "\"");
    }
    // "%2F" gives 2 << 4 | 15, which is 47, a slash. The output is not decoded again, so "%2541"
    // becomes "%41".
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

base::Result<> ParseTarget(std::string_view target, Request& req) {
  req.target.assign(target);
  // Clears what an earlier parse into the same Request may have left, since the origin form sets
  // no scheme or authority. raw_path and path are written only at the end, so after a failure they
  // keep their old values.
  req.scheme.clear();
  req.authority.clear();
  req.raw_query.clear();
  req.has_query = false;

  std::string_view rest = target;
  if (!rest.starts_with('/') && rest != "*") {
    const std::size_t scheme = SchemeLength(rest);
    if (scheme == 0 || rest.substr(scheme, 3) != "://") {
      return base::Fail("invalid request target");
    }
    req.scheme.assign(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 3);
    const std::size_t end = rest.find_first_of("/?");
    req.authority.assign(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }

  // The query is cut off before unescaping, so an escaped "%3F" stays in the path and a bad escape
  // in the query is no error.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    req.has_query = true;
    req.raw_query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = PathUnescape(rest);
  if (!path) return std::unexpected(path.error());
  req.raw_path.assign(rest);
  req.path = std::move(*path);
  return {};
}

}  // namespace http
