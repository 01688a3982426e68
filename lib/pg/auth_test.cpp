#include "lib/pg/auth.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pg {
namespace {

// RFC 7677, section 3.
constexpr std::string_view kServerFirst =
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";

TEST(ScramClient, FollowsTheRfc7677Exchange) {
  ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  EXPECT_EQ(client.ClientFirst(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
  auto final_msg = client.ClientFinal(kServerFirst);
  ASSERT_TRUE(final_msg) << final_msg.error().message();
  EXPECT_EQ(*final_msg,
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_TRUE(client.VerifyServerFinal("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
}

TEST(ScramClient, RejectsAServerThatCannotProveItKnowsThePassword) {
  ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  // Has to come before ClientFinal, which signs the text that this call stores.
  client.ClientFirst();
  ASSERT_TRUE(client.ClientFinal(kServerFirst));
  // In turn: a well-formed signature with wrong bytes, an empty one, no message, an unknown
  // attribute, and an error reported by the server. VerifyServerFinal is const, so one client
  // serves for all.
  for (std::string_view bad :
       {"v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", "v=", "", "x=1", "e=invalid-proof"}) {
    EXPECT_FALSE(client.VerifyServerFinal(bad)) << bad;
  }
}

TEST(ScramClient, RejectsMalformedServerFirstMessages) {
  const std::string_view cases[] = {
      "",
      "r=rOprNGfwEbeRWgbNEkqO,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // no server nonce part
      "r=someoneelse%hvYDpWUa2RaTCAfuxFIlj,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",  // foreign nonce
      "r=rOprNGfwEbeRWgbNEkqO%x,s=not base64!,i=4096",
      "r=rOprNGfwEbeRWgbNEkqO%x,s=,i=4096",
      "r=rOprNGfwEbeRWgbNEkqO%x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0",
      "r=rOprNGfwEbeRWgbNEkqO%x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=-1",
      "r=rOprNGfwEbeRWgbNEkqO%x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=99999999999",
      "r=rOprNGfwEbeRWgbNEkqO%x,s=W22ZaJ0SNY7soEsUEjb6gQ==",
      "m=ext,r=rOprNGfwEbeRWgbNEkqO%x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
  };
  for (std::string_view c : cases) {
    ScramClient client("", "pencil", "rOprNGfwEbeRWgbNEkqO");
    client.ClientFirst();
    EXPECT_FALSE(client.ClientFinal(c)) << c;
  }
}

// The bound is the largest count a server may ask for: a login at it
// derives the keys, one round more is refused before any derivation.
TEST(ScramClient, IterationCountsUpToTheBound) {
  const struct {
    std::uint32_t iterations;
    std::string error;  // empty: accepted
  } cases[] = {
      {kMaxScramIterations, ""},
      {kMaxScramIterations + 1,
       "SCRAM iteration count 2000001 from server is above the limit of 2000000: deriving the key "
       "would take too long"},
  };
  for (const auto& c : cases) {
    ScramClient client("", "pencil", "rOprNGfwEbeRWgbNEkqO");
    client.ClientFirst();
    const auto final_msg = client.ClientFinal(
        "r=rOprNGfwEbeRWgbNEkqO%x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=" + std::to_string(c.iterations));
    EXPECT_EQ(final_msg ? "" : final_msg.error().message(), c.error) << c.iterations;
  }
}

TEST(ScramClient, EscapesTheUserNameAndMakesFreshNonces) {
  ScramClient a("a=b,c", "pw");
  ScramClient b("", "pw");
  const std::string first_a = a.ClientFirst();
  EXPECT_TRUE(first_a.starts_with("n,,n=a=3Db=2Cc,r=")) << first_a;
  const std::string first_b = b.ClientFirst();
  EXPECT_TRUE(first_b.starts_with("n,,n=,r=")) << first_b;
  // Compared from "r=" on, as the user names alone would make the whole messages differ.
  EXPECT_NE(first_a.substr(first_a.find("r=")), first_b.substr(first_b.find("r=")));
}

TEST(ScramKeysFor, DerivesOncePerPasswordSaltAndRounds) {
  // Other tests in the same process derive keys too, so only the growth from here on counts.
  const std::uint64_t before = ScramDerivations();
  const ScramKeys k1 = ScramKeysFor("cache-pw", "salt-1", 16);
  const ScramKeys k2 = ScramKeysFor("cache-pw", "salt-1", 16);
  EXPECT_EQ(ScramDerivations(), before + 1);
  EXPECT_EQ(k1.client_key, k2.client_key);
  EXPECT_EQ(k1.server_key, k2.server_key);

  // A change of any part derives anew.
  const ScramKeys other_pw = ScramKeysFor("cache-pw2", "salt-1", 16);
  const ScramKeys other_salt = ScramKeysFor("cache-pw", "salt-2", 16);
  const ScramKeys other_rounds = ScramKeysFor("cache-pw", "salt-1", 17);
  // One derivation for k1 and k2 together, and one for each of the three changed inputs.
  EXPECT_EQ(ScramDerivations(), before + 4);
  EXPECT_NE(other_pw.client_key, k1.client_key);
  EXPECT_NE(other_salt.client_key, k1.client_key);
  EXPECT_NE(other_rounds.client_key, k1.client_key);
}

TEST(ScramClient, ConcurrentLoginsShareTheCacheSafely) {
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element only, and the vector never
  // moves them.
  std::vector<std::string> finals(8);
  for (std::size_t t = 0; t < finals.size(); ++t) {
    threads.emplace_back([&finals, t] {
      for (int k = 0; k < 20; ++k) {
        ScramClient client("user", "pencil", "rOprNGfwEbeRWgbNEkqO");
        client.ClientFirst();
        // A failed login leaves "failed" here, which the check of the proof below then reports
        // from the main thread.
        finals[t] = client.ClientFinal(kServerFirst).value_or("failed");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : finals)
    EXPECT_TRUE(f.ends_with(",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")) << f;
}

TEST(Md5PasswordAnswer, HashesPasswordUserThenSalt) {
  // md5(md5("pencil" + "md5user") + "\x01\x02\x03\x04"), worked out with
  // the server's own formula.
  const std::string inner = crypto::Md5Hex("pencilmd5user");
  // The salt is four bytes without a zero among them, so the literal converts to a view of full
  // length.
  EXPECT_EQ(Md5PasswordAnswer("md5user", "pencil", "\x01\x02\x03\x04"),
            "md5" + crypto::Md5Hex(inner + "\x01\x02\x03\x04"));
  EXPECT_EQ(crypto::Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  // Lengths 0 to 6 cover every remainder of three bytes, and so endings with no, one and two
  // padding characters.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(crypto::Base64Decode(crypto::Base64Encode(s)), std::string(s)) << s;
  }
  EXPECT_EQ(crypto::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(crypto::Base64Encode("fo"), "Zm8=");
  // A length that is no multiple of four, a character outside the alphabet, padding in the middle,
  // and padding at the front.
  for (std::string_view bad : {"Zm9", "Zm9v!mFy", "Zg==Zg==", "=Zg="}) {
    EXPECT_FALSE(crypto::Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace pg
