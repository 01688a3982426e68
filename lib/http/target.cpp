#include "lib/http/target.h"

namespace http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

base::Result<> ParseTarget(std::string_view target, Request& req) {
  req.target.assign(target);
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
