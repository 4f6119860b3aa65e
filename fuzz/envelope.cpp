// Envelope text and "msg" payload readers: whatever reads must write canonically and read back
// as the same envelope.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/session/envelope.hpp"

namespace {

void check_round_trip(const qv::SessionEnvelope& e) {
  std::string text = qv::serialize_session_envelope(e);
  auto again = qv::deserialize_session_envelope(text);
  if (!again || !(*again == e) || qv::serialize_session_envelope(*again) != text) std::abort();
  auto unwrapped = qv::envelope_from_msg_payload(qv::envelope_to_msg_payload(e));
  if (!unwrapped || !(*unwrapped == e)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = qv::deserialize_session_envelope(text)) check_round_trip(*e);
  std::optional<qv::json::Value> payload = qv::json::Value(std::string(text));
  if (auto e = qv::envelope_from_msg_payload(payload)) check_round_trip(*e);
  return 0;
}
