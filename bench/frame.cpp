// parse_frame and serialize_frame on a typical "msg" frame and on a 64 KiB frame, beside
// RapidJSON's own DOM parse and write of the same text as the reference.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/encoding.hpp"
#include "core/protocol/frame.hpp"

namespace {

// A "msg" frame whose payload is the base64 of an envelope text of about envelope_len bytes.
std::string msg_frame_text(std::size_t envelope_len) {
  // The fixed head of the envelope is written first, because its length decides how much
  // ciphertext fits.
  std::string envelope = R"({"t":"regular","rt":{"dh":")" + qv::base64_encode(qv::Bytes(32, 0x5A)) +
                         R"(","pn":3,"n":17},"ct":")";
  // Base64 makes 4 characters from 3 bytes, and 2 characters are kept for the closing quote and
  // brace. For 330 the head takes about 94, which leaves 58 whole groups: 174 bytes that become
  // 232 characters. Rounding down leaves the text a few characters short. The comparison comes
  // first because the unsigned subtraction would wrap for a length smaller than the head; one byte
  // is used then.
  const std::size_t ct_len =
      envelope_len > envelope.size() + 2 ? (envelope_len - envelope.size() - 2) / 4 * 3 : 1;
  envelope += qv::base64_encode(qv::Bytes(ct_len, 0xC3)) + "\"}";
  qv::Frame f = qv::frame_with_payload(qv::frame_with_route(qv::new_frame(qv::FrameKind::Msg),
                                                            std::string(64, 'd'), "acct:ABCD-EFGH"),
                                       qv::json::Value(qv::base64_encode(qv::to_bytes(envelope))));
  f.store = true;
  return *qv::serialize_frame(f);
}

// Built on the first call and then kept, so the benchmarks share one text and its making stays
// outside their timed loops.
const std::string& typical() {
  static const std::string t = msg_frame_text(330);
  return t;
}
// The payload encodes the envelope once more: 48 KiB grows by a third to about 64 KiB.
const std::string& large() {
  static const std::string t = msg_frame_text(48 * 1024);
  return t;
}

// Refuse invalid encoding, stop after the first complete value, and read numbers at full
// precision.
constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag |
                            rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseFullPrecisionFlag;

void parse_frame_bench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto f = qv::parse_frame(text);
    benchmark::DoNotOptimize(f);
  }
  // The rate is counted in bytes of JSON text, so the rows for both parsers can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void rapidjson_parse_bench(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Made anew in each pass, so allocating and freeing the DOM is timed, as it is for the frame
    // in parse_frame_bench.
    rapidjson::Document d;
    d.Parse<kFlags>(text.data(), text.size());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void serialize_frame_bench(benchmark::State& state, const std::string& text) {
  // Parsed once outside the loop, so only writing is timed. The byte rate uses the length of this
  // input text, not of the output.
  const qv::Frame f = *qv::parse_frame(text);
  for (auto _ : state) {
    auto s = qv::serialize_frame(f);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void rapidjson_write_bench(benchmark::State& state, const std::string& text) {
  rapidjson::Document d;
  d.Parse<kFlags>(text.data(), text.size());
  for (auto _ : state) {
    // A new buffer in each pass starts empty, so its growth is part of the time.
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    benchmark::DoNotOptimize(buf.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each frame function is registered just before its RapidJSON reference on the same text, which
// puts the two rows side by side in the output.
BENCHMARK_CAPTURE(parse_frame_bench, typical, typical());
BENCHMARK_CAPTURE(rapidjson_parse_bench, typical, typical());
BENCHMARK_CAPTURE(parse_frame_bench, large, large());
BENCHMARK_CAPTURE(rapidjson_parse_bench, large, large());
BENCHMARK_CAPTURE(serialize_frame_bench, typical, typical());
BENCHMARK_CAPTURE(rapidjson_write_bench, typical, typical());
BENCHMARK_CAPTURE(serialize_frame_bench, large, large());
BENCHMARK_CAPTURE(rapidjson_write_bench, large, large());

}  // namespace

BENCHMARK_MAIN();
