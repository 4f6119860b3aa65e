/*
 * Turns SDP descriptions into signal payloads and back, and payloads into JSON and back. An
 * outgoing offer or answer passes through signal_from_* and then signal_to_json; an incoming body
 * takes signal_from_json, then description_from_signal, which can still refuse it.
 */
#include "app/transfer/signal.hpp"

namespace qv::rtc {

namespace {

const char* type_word(SdpType t) {
  return t == SdpType::Offer ? "offer" : "answer";
}

}  // namespace

SignalPayload signal_from_offer(const SessionDescription& d) {
  return SignalPayload{"offer", type_word(d.type), d.sdp};
}

SignalPayload signal_from_answer(const SessionDescription& d) {
  return SignalPayload{"answer", type_word(d.type), d.sdp};
}

RtcResult<SessionDescription> description_from_signal(const SignalPayload& s) {
  SdpType type;
  if (s.sdp_type == "answer")
    type = SdpType::Answer;
  else if (s.sdp_type == "offer")
    type = SdpType::Offer;
  else
    return err("未知 SDP 类型：" + s.sdp_type);
  // The SDP text is checked before a description is built, so a caller never gets one whose text
  // check_sdp refused.
  TRY_VOID(check_sdp(s.sdp));
  return SessionDescription{type, s.sdp};
}

json::Value signal_to_json(const SignalPayload& s) {
  return json::Value::object({{"kind", s.kind}, {"sdp", s.sdp}, {"sdp_type", s.sdp_type}});
}

std::optional<SignalPayload> signal_from_json(const json::Value& body) {
  // List order is kind, sdp_type, sdp; a missing or non-text item rejects the whole body.
  if (const auto* items = body.as_array()) {
    if (items->size() != 3) return std::nullopt;
    const auto *k = (*items)[0].as_string(), *t = (*items)[1].as_string(), *s = (*items)[2].as_string();
    if (!k || !t || !s) return std::nullopt;
    return SignalPayload{*k, *t, *s};
  }
  auto k = body.get_string("kind"), t = body.get_string("sdp_type"), s = body.get_string("sdp");
  if (!k || !t || !s) return std::nullopt;
  return SignalPayload{std::move(*k), std::move(*t), std::move(*s)};
}

}  // namespace qv::rtc
