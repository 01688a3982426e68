/*
 * Normalizes and escapes paths as plain text, without looking at the disk. Clean does the
 * rewriting in one pass from input to output; CleanPath wraps it with the leading and trailing
 * slash rules of request paths. IsCleanPath answers the same question by scanning segments, so the
 * two must change together. EscapePath works byte by byte and does no cleaning.
 */
#include "lib/router/path.h"

namespace router {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of `out` below which ".." may not back up.
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  auto ends_element = [&](std::size_t i) { return i == n || path[i] == '/'; };
  while (r < n) {
    if (path[r] == '/') {
      // Slashes are not copied here; one is written before the next element instead, so runs
      // collapse and a trailing one disappears.
      ++r;
    } else if (path[r] == '.' && ends_element(r + 1)) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && ends_element(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with its slash: "abc/def" shrinks to "abc", and "abc" to nothing.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // Nothing is left to remove in a relative path, so the ".." is kept, and `dotdot` moves
        // past it to stop a later ".." from removing it.
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    const bool last = end == path.size();
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && !last) return false;
    if (last) return true;
    start = end + 1;
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path);
    // The view now points into `rooted`, which is declared outside this block because `path` is
    // still read below.
    path = rooted;
  }
  std::string cleaned = Clean(path);
  // Looks at the input, as Clean drops the slash: "/42/x/./" gives "/42/x/", but "/42/x/." gives
  // "/42/x".
  if (path.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

namespace {

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that bytes from 0x80 up give valid indexes into `kHex`: 0xC4 splits into 12 and
  // 4, "C4".
  for (unsigned char c : path) {
    if (KeptInPath(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace router
