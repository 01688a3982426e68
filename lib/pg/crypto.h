// Crypto: the few digests the PostgreSQL logins need, on OpenSSL's libcrypto.
//
// Every algorithm is fetched once per process and reused, so no call here
// takes OpenSSL's global lock for a lookup. All functions may run on several
// threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pg::crypto {

using Digest = std::array<unsigned char, 32>;  // SHA-256

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);
// PBKDF2 with HMAC-SHA-256, one 32-byte block (RFC 5802's Hi()).
Digest Pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations);
// MD5 of `data` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);
// `n` bytes from the operating system's random source; empty on failure.
std::string RandomBytes(std::size_t n);

std::string Base64Encode(std::string_view data);
// Strict RFC 4648 base64 with padding; nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

inline std::string_view View(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace pg::crypto
