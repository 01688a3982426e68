// Bodies of any bytes through the content-type sniffer.
//
// Whatever the bytes, the answer is a non-empty type that depends only on
// the first 512 bytes, and "text/plain" is only given to a prefix that holds
// no binary byte.
#include "lib/http/sniff.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "sniff fuzz: %s\n", what);
  std::abort();
}

// The bytes that the standard counts as binary data.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = http::SniffContentType(body);
  if (type.empty()) Fail("empty type");

  const std::string_view head = body.substr(0, http::kSniffLen);
  if (http::SniffContentType(head) != type) Fail("bytes past the sniffed prefix changed the type");
  // The same prefix followed by more bytes must not change the answer either.
  if (size >= http::kSniffLen) {
    std::string longer(head);
    longer.append(64, '\0');
    if (http::SniffContentType(longer) != type)
      Fail("bytes past the sniffed prefix changed the type");
  }

  // A byte order mark declares text whatever follows; without one, text is
  // only what holds no binary byte.
  const bool bom = body.starts_with("\xFE\xFF") || body.starts_with("\xFF\xFE") ||
                   body.starts_with("\xEF\xBB\xBF");
  if (type.starts_with("text/plain") && !bom) {
    for (unsigned char c : head)
      if (IsBinaryByte(c)) Fail("text/plain for a prefix with a binary byte");
  }
  return 0;
}
