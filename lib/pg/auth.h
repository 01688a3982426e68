// Auth: the password exchanges of PostgreSQL's logins (MD5, SCRAM-SHA-256).
//
// SCRAM's salted password costs thousands of HMAC rounds; the keys derived
// from it are kept for the life of the process, per (password, salt,
// iteration count), so every later login with the same role costs a few
// HMACs. The cache lives in memory only, is keyed by a digest (it holds no
// password), and may be used by several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/pg/crypto.h"

namespace pg {

// The answer to an MD5 password request: "md5" and
// md5(md5(password + user) + salt) in hex.
std::string Md5PasswordAnswer(std::string_view user, std::string_view password,
                              std::string_view salt);

// The keys of one SCRAM-SHA-256 login that depend on the password only
// through the salted password.
struct ScramKeys {
  crypto::Digest client_key;
  crypto::Digest stored_key;
  crypto::Digest server_key;
};

// The keys for (password, salt, iterations), from the cache or newly derived.
ScramKeys ScramKeysFor(std::string_view password, std::string_view salt, std::uint32_t iterations);
// How many times this process has derived a salted password.
std::uint64_t ScramDerivations();

// The largest SCRAM iteration count a server may ask for. A login with a
// salt not seen before derives its keys at that many HMAC rounds, so the
// bound caps what a server can make one login cost: PostgreSQL's default
// is 4,096 rounds (1-2 ms of one core), the strongest common recommendation
// for PBKDF2-HMAC-SHA256 is 600,000, and 2,000,000 (under a second) leaves
// room above both.
inline constexpr std::uint32_t kMaxScramIterations = 2'000'000;

// One client side of a SCRAM-SHA-256 exchange without channel binding
// (RFC 5802, RFC 7677). PostgreSQL ignores the user name in it and expects
// it empty. Used by one thread.
class ScramClient {
 public:
  // `nonce` empty: a fresh random one (tests pass a fixed one).
  ScramClient(std::string user, std::string password, std::string nonce = {});

  // "n,,n=user,r=nonce".
  std::string ClientFirst();
  // Checks the server's first message and answers with the proof. An
  // iteration count above kMaxScramIterations is refused before any
  // derivation.
  base::Result<std::string> ClientFinal(std::string_view server_first);
  // Checks the server's signature.
  base::Result<> VerifyServerFinal(std::string_view server_final) const;

 private:
  std::string user_;
  std::string password_;
  std::string nonce_;
  std::string client_first_bare_;
  std::string auth_message_;
  crypto::Digest server_key_{};
  bool proof_sent_ = false;
};

}  // namespace pg
