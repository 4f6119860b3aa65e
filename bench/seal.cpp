// The store's sealed format: one row body sealed and opened, and what opening a chat of
// 100,000 rows costs in decryption alone (open_chat opens one body per row).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/store/seal.hpp"
#include "core/crypto/crypto.hpp"
#include "timing.hpp"

namespace {

using namespace qv;

constexpr std::size_t kRows = 100000;

SecretKey32 bench_key() {
  Key32 seed{};
  seed[0] = 7;
  return db::derive_db_key(seed);
}

// About what a short text's stored body holds.
const Bytes kBody(120, 'x');

void BM_SealRow(benchmark::State& state) {
  SecretKey32 key = bench_key();
  for (auto _ : state) {
    auto sealed = db::seal_bytes(key.span(), kBody);
    benchmark::DoNotOptimize(sealed);
  }
}
BENCHMARK(BM_SealRow);

void BM_OpenRow(benchmark::State& state) {
  SecretKey32 key = bench_key();
  Bytes sealed = db::seal_bytes(key.span(), kBody).value();
  for (auto _ : state) {
    auto plain = db::open_sealed(key.span(), sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_OpenRow);

void BM_OpenRowFourThreads(benchmark::State& state) {
  SecretKey32 key = bench_key();
  Bytes sealed = db::seal_bytes(key.span(), kBody).value();
  for (auto _ : state) {
    auto plain = db::open_sealed(key.span(), sealed);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_OpenRowFourThreads)->Threads(4)->UseRealTime();

// Every row of a long chat opened once, as loading it does.
void print_chat_open() {
  SecretKey32 key = bench_key();
  std::vector<Bytes> rows;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) rows.push_back(db::seal_bytes(key.span(), kBody).value());
  auto t0 = bench::Clock::now();
  std::size_t opened = 0;
  for (const Bytes& row : rows) opened += db::open_sealed(key.span(), row).ok() ? 1 : 0;
  double ms = bench::ms_since(t0);
  bench::check(opened == kRows, "opening the rows");
  std::printf("%zu row opens: %.1f ms (open_chat at 100,000 aims under 300 ms in all)\n", kRows,
              ms);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  print_chat_open();
  benchmark::Shutdown();
  return 0;
}
