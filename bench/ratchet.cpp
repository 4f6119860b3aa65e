// The double ratchet against the bare primitives one message needs, what a junk envelope with
// the largest allowed gap costs the reader, and the stored form.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/crypto/crypto.hpp"
#include "core/identity/keys.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"

namespace {

using namespace qv;

const Bytes kMessage(200, 0x5A);

Identity identity_of(std::uint8_t fill) {
  Key32 seed;
  seed.fill(fill);
  return std::move(identity_from_seed(seed)).value();
}

PrekeyBundle bundle_of(const Identity& id) {
  PrekeyBundle b;
  b.ik = id.ik();
  b.ikdh = id.ikdh();
  b.spk = spk_public_for_epoch(id.seed, 0);
  b.spk_sig = id.signing_key.sign(b.spk);
  return b;
}

// A session pair past its first exchange, so that both sides have both chains.
struct Pair {
  Session a, b;
  Pair() {
    Identity alice = identity_of(1), bob = identity_of(2);
    a = *initiate_session(alice, bundle_of(bob));
    auto first = *ratchet_encrypt(a, kMessage);
    b = *accept_session(bob, first);
    (void)*ratchet_decrypt(b, first);
    (void)*ratchet_decrypt(a, *ratchet_encrypt(b, kMessage));
  }
};

void BM_Primitives(benchmark::State& state) {
  Key32 chain{}, mk{};
  crypto::Nonce12 nonce{};
  const Bytes ad(120, 1);
  const std::uint8_t one = 1, two = 2;
  for (auto _ : state) {
    // Sealing side, then opening side: HKDF + 2 HMAC + AES-256-GCM each.
    mk = *crypto::hmac_sha256(chain, crypto::ByteView(&one, 1));
    chain = *crypto::hmac_sha256(chain, crypto::ByteView(&two, 1));
    (void)crypto::hkdf_sha256(crypto::view_of("bezintu-rq"), mk, crypto::view_of("nonce"), nonce);
    Bytes sealed = *crypto::aes256gcm_seal(mk, nonce, ad, kMessage);
    mk = *crypto::hmac_sha256(chain, crypto::ByteView(&one, 1));
    chain = *crypto::hmac_sha256(chain, crypto::ByteView(&two, 1));
    (void)crypto::hkdf_sha256(crypto::view_of("bezintu-rq"), mk, crypto::view_of("nonce"), nonce);
    auto opened = crypto::aes256gcm_open(mk, nonce, ad, sealed);
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_Primitives);

void BM_EncryptOnly(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto e = ratchet_encrypt(p.a, kMessage);
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_EncryptOnly);

void BM_SteadyChainPair(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    auto e = ratchet_encrypt(p.a, kMessage);
    auto plain = ratchet_decrypt(p.b, *e);
    if (!plain) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain);
  }
}
BENCHMARK(BM_SteadyChainPair);

// Each message answers the other side's last one, so every opening takes a DH ratchet step.
void BM_DhStepPair(benchmark::State& state) {
  Pair p;
  bool a_sends = true;
  for (auto _ : state) {
    Session& from = a_sends ? p.a : p.b;
    Session& to = a_sends ? p.b : p.a;
    auto e = ratchet_encrypt(from, kMessage);
    auto plain = ratchet_decrypt(to, *e);
    if (!plain) state.SkipWithError("open failed");
    a_sends = !a_sends;
  }
}
BENCHMARK(BM_DhStepPair);

// A contact's envelope that cannot open but makes the reader derive the most keys it allows:
// a fresh ratchet key (a DH step) with pn = n = the gap bound, or the current ratchet key with
// n that far ahead. The session must come out of it unchanged.
void junk_envelope(benchmark::State& state, bool fresh_dh) {
  Pair p;
  RatchetHeader h{};
  if (fresh_dh) {
    h.dh = x25519_public_of(crypto::random_secret<32>());
    h.pn = SKIPPED_GAP_MAX;
  } else {
    h.dh = *p.b.ratchet.dh_recv;
    h.pn = 0;
  }
  h.n = fresh_dh ? SKIPPED_GAP_MAX : p.b.ratchet.nr + SKIPPED_GAP_MAX;
  SessionEnvelope junk = RegularEnvelope{h, Bytes(kMessage.size() + crypto::kGcmTagSize, 0x33)};
  const Session before = p.b;
  for (auto _ : state) {
    auto r = ratchet_decrypt(p.b, junk);
    if (r) state.SkipWithError("junk opened");
    benchmark::DoNotOptimize(r);
  }
  if (!(p.b == before)) state.SkipWithError("junk changed the session");
}
void BM_JunkEnvelopeNewChain(benchmark::State& state) {
  junk_envelope(state, true);
}
BENCHMARK(BM_JunkEnvelopeNewChain)->Unit(benchmark::kMillisecond);
void BM_JunkEnvelopeSameChain(benchmark::State& state) {
  junk_envelope(state, false);
}
BENCHMARK(BM_JunkEnvelopeSameChain)->Unit(benchmark::kMillisecond);

void BM_StoredFormRoundTrip(benchmark::State& state) {
  Pair p;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    p.b.ratchet.skipped["00"][static_cast<std::uint32_t>(i)] = Key32{};
  for (auto _ : state) {
    std::string text = session_to_json(p.b);
    auto back = session_from_json(text);
    if (!back) state.SkipWithError("read failed");
    wipe(text);
  }
}
BENCHMARK(BM_StoredFormRoundTrip)->Arg(0)->Arg(512);

// Prints the usual table, then the junk envelope's cost beside its aim and how the ratchet
// compares with its bare primitives.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (auto it = times_.find("BM_JunkEnvelopeNewChain"); it != times_.end())
      std::printf("junk envelope, fresh dh, pn = n = %u: %.2f ms of the reader (aim <= 5 ms)\n",
                  SKIPPED_GAP_MAX, it->second);
    auto base = times_.find("BM_Primitives");
    if (base == times_.end() || base->second <= 0) return;
    for (const char* name : {"BM_SteadyChainPair", "BM_DhStepPair"}) {
      if (auto it = times_.find(name); it != times_.end())
        std::printf("%s / BM_Primitives = %.2fx\n", name, it->second / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
