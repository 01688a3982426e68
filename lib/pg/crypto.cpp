/*
 * Wraps libcrypto's digests, key derivation and random source, and adds base64 written by hand.
 * The digest, HMAC and PBKDF2 functions each build a context of their own from the handles in one
 * Algorithms object, which is created on first use. Their libcrypto failures surface as
 * std::runtime_error, whereas RandomBytes and Base64Decode report failure through what they
 * return.
 */
#include "lib/pg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace pg::crypto {
namespace {

// The fetched algorithms, and an HMAC context set up with SHA-256, shared
// read-only by all threads. HMAC calls duplicate that context instead of
// naming the digest again, since naming it fetches it (and locks) each time.
struct Algorithms {
  // These initializers run before the constructor body, which is why the body can test all four
  // fetched handles at once.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_KDF* pbkdf2 = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  EVP_MAC_CTX* hmac_sha256 = nullptr;

  Algorithms() {
    if (sha256 == nullptr || md5 == nullptr || hmac == nullptr || pbkdf2 == nullptr) {
      throw std::runtime_error("libcrypto lacks SHA-256, MD5, HMAC or PBKDF2");
    }
    // The parameter constructor takes a non-const char*, hence a local array instead of a literal;
    // the size 0 makes it measure the string itself.
    char digest_name[] = "SHA256";
    const OSSL_PARAM mac_params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end()};
    hmac_sha256 = EVP_MAC_CTX_new(hmac);
    if (hmac_sha256 == nullptr || EVP_MAC_CTX_set_params(hmac_sha256, mac_params) != 1) {
      throw std::runtime_error("libcrypto cannot set up HMAC-SHA-256");
    }
  }
};

// The language makes the first call build the object exactly once, even when threads race. If the
// constructor throws, the next call tries again.
const Algorithms& Algos() {
  static const Algorithms algos;
  return algos;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(what);
}

// N must equal the digest's own size: EVP_DigestFinal_ex writes its full output into out, and len
// is compared only afterwards.
template <std::size_t N>
std::array<unsigned char, N> DigestWith(EVP_MD* md, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  Check(ctx != nullptr && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
                EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
                EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == N
            ? 1
            : 0,
        "digest failed");
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kB64. "=" gives -1 like any foreign character, and Base64Decode relies on that to
// reject misplaced padding.
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Digest Sha256(std::string_view data) { return DigestWith<32>(Algos().sha256, data); }

Digest HmacSha256(std::string_view key, std::string_view data) {
  // The key is set on the copy only, so the shared context stays keyless and can be duplicated by
  // several threads at once.
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_dup(Algos().hmac_sha256));
  Digest out{};
  std::size_t len = 0;
  Check(ctx != nullptr &&
                EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                             key.size(), nullptr) == 1 &&
                EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                               data.size()) == 1 &&
                EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size()
            ? 1
            : 0,
        "HMAC failed");
  return out;
}

Digest Pbkdf2Sha256(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  // libcrypto 3.0 cannot duplicate a PBKDF2 context, so this names the
  // digest (one fetch) per derivation; the rounds themselves take no lock.
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(Algos().pbkdf2));
  unsigned int iter = iterations;
  char digest_name[] = "SHA256";
  int pkcs5 = 1;  // PKCS#5 mode: no lower bounds on salt size or rounds
  // The entries hold pointers to the locals above and to the caller's password and salt, so all of
  // these must stay alive until EVP_KDF_derive returns.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_end()};
  Digest out{};
  Check(ctx != nullptr && EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1 ? 1 : 0,
        "PBKDF2 failed");
  return out;
}

std::string Md5Hex(std::string_view data) {
  const auto d = DigestWith<16>(Algos().md5, data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // The high half goes first: 0xaf becomes "af". Unsigned bytes keep both indexes within 0 to 15.
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Does not throw, unlike the digests, so a caller has to check for an empty result. n must fit in
// an int.
std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, read back as four 6-bit indexes: "Man" is 0x4d616e,
    // giving 19, 22, 5, 46 and so "TWFu". Without the casts, a negative char would spread its sign
    // bits over the other bytes.
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kB64[v >> 18];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[v >> 12 & 63];
    out += rest == 2 ? kB64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Empty text decodes to an empty string, not to nullopt, so callers can tell it from malformed
// input.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. Elsewhere "=" reaches B64Value and fails,
    // as in "TQ==TQ==" or "TQ=A".
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = B64Value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Padding positions shift in zeros, so v has 24 bits in each case and the bytes sit at fixed
      // places. "TQ==" has pad 2 and yields just the top byte, 77, which is "M".
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>(v >> 8 & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

}  // namespace pg::crypto
