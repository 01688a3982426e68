// The client side of one SCRAM-SHA-256 login, with the salted password
// already known to the process and with it derived anew (a salt never seen
// before), from one and several threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "lib/pg/auth.h"
#include "lib/pg/crypto.h"

namespace {

constexpr std::string_view kNonce = "rOprNGfwEbeRWgbNEkqO";
constexpr std::uint32_t kRounds = 4096;  // the server's default

std::string ServerFirst(std::string_view salt) {
  return std::string(kNonce) +
         "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=" + pg::crypto::Base64Encode(salt) +
         ",i=" + std::to_string(kRounds);
}

// What the server would answer last, for this client and salt.
std::string ServerFinal(std::string_view salt) {
  const std::string first = "r=" + ServerFirst(salt);
  const std::string auth =
      "n=,r=" + std::string(kNonce) + "," + first + ",c=biws," + first.substr(0, first.find(','));
  const pg::ScramKeys keys = pg::ScramKeysFor("pencil", salt, kRounds);
  return "v=" + pg::crypto::Base64Encode(pg::crypto::View(
                    pg::crypto::HmacSha256(pg::crypto::View(keys.server_key), auth)));
}

void Exchange(benchmark::State& state, std::string_view salt, const std::string& server_final) {
  pg::ScramClient client("", "pencil", std::string(kNonce));
  benchmark::DoNotOptimize(client.ClientFirst());
  auto final_msg = client.ClientFinal("r=" + ServerFirst(salt));
  if (!final_msg) state.SkipWithError(final_msg.error().message().c_str());
  if (!server_final.empty() && !client.VerifyServerFinal(server_final)) {
    state.SkipWithError("server signature rejected");
  }
}

void BM_ScramExchangeCached(benchmark::State& state) {
  const std::string salt = "bench-salt-fixed";
  const std::string server_final = ServerFinal(salt);  // also warms the cache
  for (auto _ : state) Exchange(state, salt, server_final);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScramExchangeCached)->ThreadRange(1, 8)->UseRealTime();

void BM_ScramExchangeDerived(benchmark::State& state) {
  static std::atomic<std::uint64_t> next{0};
  for (auto _ : state) {
    const std::string salt = "bench-salt-" + std::to_string(next++);
    Exchange(state, salt, "");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScramExchangeDerived)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
