/*
 * Computes the client's answers for MD5 and SCRAM-SHA-256 logins. A SCRAM exchange goes through
 * ClientFirst, ClientFinal and VerifyServerFinal in that order, because each step needs text or
 * keys that the one before it stored. The costly key derivation sits behind one cache for the
 * whole process, guarded by a mutex, while the state of an exchange belongs to its client object.
 * A failed check comes back as an error result.
 */
#include "lib/pg/auth.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lib/pg/wire.h"

namespace pg {
namespace {

constexpr std::size_t kCacheLimit = 64;

class KeyCache {
 public:
  // Two threads that miss on the same key at once both derive it. Their results are equal, so it
  // does no harm that emplace keeps the first; derivations_ counts both.
  ScramKeys Get(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    const std::string key = CacheKey(password, salt, iterations);
    {
      std::lock_guard lock(mu_);
      if (auto it = keys_.find(key); it != keys_.end()) return it->second;
    }
    // Derive outside the lock: other logins go on meanwhile.
    const crypto::Digest salted = crypto::Pbkdf2Sha256(password, salt, iterations);
    ScramKeys keys;
    keys.client_key = crypto::HmacSha256(crypto::View(salted), "Client Key");
    keys.stored_key = crypto::Sha256(crypto::View(keys.client_key));
    keys.server_key = crypto::HmacSha256(crypto::View(salted), "Server Key");
    std::lock_guard lock(mu_);
    ++derivations_;
    // The whole map goes at 64 entries instead of the oldest one, which needs no record of use; a
    // key still wanted is derived once more.
    if (keys_.size() >= kCacheLimit) keys_.clear();  // only a changing password gets here
    keys_.emplace(key, keys);
    return keys;
  }

  std::uint64_t Derivations() {
    std::lock_guard lock(mu_);
    return derivations_;
  }

 private:
  // A digest of the three, each length-prefixed so no two inputs collide.
  static std::string CacheKey(std::string_view password, std::string_view salt,
                              std::uint32_t iterations) {
    std::string in;
    auto put_len = [&in](std::size_t n) {
      // Eight bytes, lowest first. Without the lengths, password "ab" with salt "c" and password
      // "a" with salt "bc" would give the same input.
      for (int i = 0; i < 8; ++i) in += static_cast<char>(n >> (8 * i) & 255);
    };
    put_len(password.size());
    in += password;
    put_len(salt.size());
    in += salt;
    put_len(iterations);
    return std::string(crypto::View(crypto::Sha256(in)));
  }

  std::mutex mu_;
  std::unordered_map<std::string, ScramKeys> keys_;
  std::uint64_t derivations_ = 0;
};

KeyCache& Cache() {
  static KeyCache cache;
  return cache;
}

// RFC 5802 saslname: "=" and "," are escaped.
std::string SaslName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '=') {
      out += "=3D";
    } else if (c == ',') {
      out += "=2C";
    } else {
      out += c;
    }
  }
  return out;
}

// Takes "k=value" up to the next comma off the front of `msg`.
bool TakeAttr(std::string_view& msg, char k, std::string_view& value) {
  // The test for "=" also means that a comma can only be found at index 2 or later, so `end - 2`
  // below cannot wrap. With "r=abc,s=x" the comma is at 5, the value is the 3 characters "abc",
  // and "s=x" stays in `msg`.
  if (msg.size() < 2 || msg[0] != k || msg[1] != '=') return false;
  const std::size_t end = msg.find(',');
  value = msg.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
  msg.remove_prefix(end == std::string_view::npos ? msg.size() : end + 1);
  return true;
}

// Goes through all bytes whatever differs, so the time taken does not tell where the first
// difference is. Only the length is decided early.
bool EqualConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

std::string Md5PasswordAnswer(std::string_view user, std::string_view password,
                              std::string_view salt) {
  std::string inner(password);
  inner += user;
  std::string outer = crypto::Md5Hex(inner);
  outer += salt;
  return "md5" + crypto::Md5Hex(outer);
}

ScramKeys ScramKeysFor(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  return Cache().Get(password, salt, iterations);
}

std::uint64_t ScramDerivations() { return Cache().Derivations(); }

ScramClient::ScramClient(std::string user, std::string password, std::string nonce)
    : user_(std::move(user)), password_(std::move(password)), nonce_(std::move(nonce)) {
  // 18 bytes become 24 base64 characters without padding, and base64 has no comma that would end
  // the attribute early. A nonce still empty after this is reported by ClientFinal.
  if (nonce_.empty()) nonce_ = crypto::Base64Encode(crypto::RandomBytes(18));
}

std::string ScramClient::ClientFirst() {
  // Kept without the "n,," header, because the signed text in ClientFinal starts with exactly this
  // part.
  client_first_bare_ = "n=" + SaslName(user_) + ",r=" + nonce_;
  return "n,," + client_first_bare_;
}

base::Result<std::string> ScramClient::ClientFinal(std::string_view server_first) {
  if (nonce_.empty()) return base::Fail("could not generate a SCRAM nonce");
  std::string_view rest = server_first;
  std::string_view nonce, salt64, iter_text;
  if (rest.starts_with("m=")) {
    return base::Fail("SCRAM server demands an unsupported extension");
  }
  if (!TakeAttr(rest, 'r', nonce) || !TakeAttr(rest, 's', salt64) ||
      !TakeAttr(rest, 'i', iter_text)) {
    return base::Fail("malformed SCRAM message from server");
  }
  std::uint32_t iterations = 0;
  const auto [end, ec] =
      std::from_chars(iter_text.data(), iter_text.data() + iter_text.size(), iterations);
  // from_chars stops at the first character that is no digit, so the end is compared too: "4096x"
  // is refused, as are "-1" and numbers beyond 32 bits.
  if (ec != std::errc() || end != iter_text.data() + iter_text.size() || iterations == 0) {
    return base::Fail("invalid SCRAM iteration count from server");
  }
  if (iterations > kMaxScramIterations) {
    return base::Fail(fmt::format(
        "SCRAM iteration count {} from server is above the limit of {}: deriving the key would "
        "take too long",
        iterations, kMaxScramIterations));
  }
  // The server has to add something of its own to the client's nonce, so an equal one is refused
  // as well.
  if (nonce.size() <= nonce_.size() || !nonce.starts_with(nonce_)) {
    return base::Fail("invalid SCRAM nonce from server");
  }
  const auto salt = crypto::Base64Decode(salt64);
  if (!salt || salt->empty()) return base::Fail("invalid SCRAM salt from server");

  const ScramKeys keys = ScramKeysFor(password_, *salt, iterations);
  std::string final_bare = "c=biws,r=";  // biws: base64 of "n,,"
  final_bare += nonce;
  // Both sides sign the same text: the bare first message, the server's message as received, and
  // the final message without its proof, joined by commas. A change of a single byte breaks both
  // signatures.
  auth_message_ = client_first_bare_;
  auth_message_ += ',';
  auth_message_ += server_first;
  auth_message_ += ',';
  auth_message_ += final_bare;
  const crypto::Digest signature = crypto::HmacSha256(crypto::View(keys.stored_key), auth_message_);
  crypto::Digest proof = keys.client_key;
  // The proof is the client key XOR the signature. A server that has the stored key can undo the
  // XOR and compare the hash of the result with it.
  for (std::size_t i = 0; i < proof.size(); ++i) proof[i] ^= signature[i];
  server_key_ = keys.server_key;
  proof_sent_ = true;
  return final_bare + ",p=" + crypto::Base64Encode(crypto::View(proof));
}

base::Result<> ScramClient::VerifyServerFinal(std::string_view server_final) const {
  std::string_view rest = server_final, value;
  if (TakeAttr(rest, 'e', value)) {
    return base::Fail("SCRAM authentication failed: " + OneLine(value));
  }
  // Before ClientFinal has succeeded there is no server key to check against, so a signature that
  // comes early counts as malformed.
  if (!proof_sent_ || !TakeAttr(rest, 'v', value)) {
    return base::Fail("malformed SCRAM message from server");
  }
  const crypto::Digest expected = crypto::HmacSha256(crypto::View(server_key_), auth_message_);
  if (!EqualConstantTime(value, crypto::Base64Encode(crypto::View(expected)))) {
    return base::Fail("incorrect server signature");
  }
  return {};
}

}  // namespace pg
