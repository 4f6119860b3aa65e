// Identity file sealing and opening beside the bare key derivation they are built on (their
// ratio should be close to 1), and the identity key set with one prekey agreement.
#include <benchmark/benchmark.h>

#include "core/crypto/crypto.hpp"
#include "core/identity/identity_file.hpp"
#include "core/identity/keys.hpp"

namespace {

constexpr const char* kPassword = "correct horse battery";

// A fixed seed, so each run works on the same keys.
qv::Key32 bench_seed() {
  qv::Key32 s{};
  s[0] = 1;
  return s;
}

// The baseline for the two file benchmarks: same password, same round constant. The number in the
// name does not follow kIdentityKdfRounds.
void BM_Pbkdf2Sha256_200000(benchmark::State& state) {
  std::array<std::uint8_t, 16> salt{};
  qv::SecretKey32 key;
  for (auto _ : state) {
    auto r = qv::crypto::pbkdf2_hmac_sha256(qv::crypto::view_of(kPassword), salt,
                                            qv::kIdentityKdfRounds, key.span());
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_Pbkdf2Sha256_200000)->Unit(benchmark::kMillisecond);

// What this takes beyond the baseline is the cost of sealing itself: 51 ms against 50 ms would be
// a ratio of 1.02.
void BM_SealIdentityFile(benchmark::State& state) {
  for (auto _ : state) {
    auto text = qv::seal_identity_file(bench_seed(), "nick", 1700000000000, kPassword);
    benchmark::DoNotOptimize(text.ok());
  }
}
BENCHMARK(BM_SealIdentityFile)->Unit(benchmark::kMillisecond);

// The file is sealed once before the loop, so only opening is timed.
void BM_OpenIdentityFile(benchmark::State& state) {
  auto text = qv::seal_identity_file(bench_seed(), "nick", 1700000000000, kPassword);
  if (!text.ok()) {
    // SkipWithError only marks the run as failed; it does not leave the function, hence the
    // return.
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) {
    auto opened = qv::open_identity_file(*text, kPassword);
    benchmark::DoNotOptimize(opened.ok());
  }
}
BENCHMARK(BM_OpenIdentityFile)->Unit(benchmark::kMillisecond);

void BM_IdentityFromSeed(benchmark::State& state) {
  for (auto _ : state) {
    auto id = qv::identity_from_seed(bench_seed());
    benchmark::DoNotOptimize(id.ok());
  }
}
BENCHMARK(BM_IdentityFromSeed)->Unit(benchmark::kMicrosecond);

// The peer's public key comes from another seed and is derived outside the loop, so the loop times
// only our side of the agreement.
void BM_SpkAgree(benchmark::State& state) {
  qv::Key32 peer = qv::spk_public_for_epoch(qv::Key32{2}, 0);
  for (auto _ : state) {
    qv::SecretKey32 out = qv::spk_agree(bench_seed(), 0, peer);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SpkAgree)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
