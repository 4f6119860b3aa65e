// Envelope and application-message writing and reading on the message path: a typical chat
// text, and the "msg" payload wrapping of its envelope.
#include <benchmark/benchmark.h>

#include "core/protocol/app_message.hpp"
#include "core/session/envelope.hpp"

namespace {

// Each benchmark prepares its input once before the timed loop, so the loop holds just the one
// conversion being measured. Envelope inputs come from a shared builder that is given the
// ciphertext length, while the message inputs use a fixed 120-character text. The reading
// benchmarks are fed by the matching writers, so a change to a written form also changes what the
// readers are timed on.
qv::SessionEnvelope sample_envelope(std::size_t ct_len) {
  qv::Key32 k;
  k.fill(0x5A);
  return qv::InitialEnvelope{{k, k, k, 0, 17}, {k, 3, 17}, qv::Bytes(ct_len, 0xC3)};
}

void BM_EnvelopeSerialize(benchmark::State& state) {
  auto e = sample_envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qv::serialize_session_envelope(e));
}
BENCHMARK(BM_EnvelopeSerialize)->Arg(200)->Arg(64 * 1024);

void BM_EnvelopeDeserialize(benchmark::State& state) {
  std::string text =
      qv::serialize_session_envelope(sample_envelope(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(qv::deserialize_session_envelope(text));
  // text.size() is the length of the serialized text, not the ciphertext length passed as the
  // argument, so the reported byte rate covers the encoding as well.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EnvelopeDeserialize)->Arg(200)->Arg(64 * 1024);

void BM_EnvelopeUnwrapPayload(benchmark::State& state) {
  std::optional<qv::json::Value> payload = qv::envelope_to_msg_payload(sample_envelope(200));
  for (auto _ : state) benchmark::DoNotOptimize(qv::envelope_from_msg_payload(payload));
}
BENCHMARK(BM_EnvelopeUnwrapPayload);

qv::AppMessage sample_message() {
  qv::json::Value body;
  body.set("text", std::string(120, 'x'));
  return qv::new_app_message(qv::AppMessageType::ChatText, std::move(body));
}

void BM_AppMessageSerialize(benchmark::State& state) {
  qv::AppMessage m = sample_message();
  for (auto _ : state) benchmark::DoNotOptimize(qv::serialize_app_message(m));
}
BENCHMARK(BM_AppMessageSerialize);

void BM_AppMessageParse(benchmark::State& state) {
  std::string text = *qv::serialize_app_message(sample_message());
  for (auto _ : state) benchmark::DoNotOptimize(qv::parse_app_message(text));
}
BENCHMARK(BM_AppMessageParse);

}  // namespace

BENCHMARK_MAIN();
