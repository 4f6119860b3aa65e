// The offer and answer of a file transfer as they travel inside "rtc.signal" messages.
#pragma once

#include <optional>
#include <string>

#include "app/state/signal_payload.hpp"
#include "app/transfer/peer.hpp"
#include "core/json/value.hpp"

namespace qv::rtc {

SignalPayload signal_from_offer(const SessionDescription& d);
SignalPayload signal_from_answer(const SessionDescription& d);

// The type word decides, not the kind; "未知 SDP 类型：{}" for any other word, or the SDP
// reader's text for an SDP it cannot read.
RtcResult<SessionDescription> description_from_signal(const SignalPayload& s);

// The message body: an object with "kind", "sdp_type" and "sdp".
json::Value signal_to_json(const SignalPayload& s);
// Either spelling of a body: that object, or a list of the three texts in field order.
std::optional<SignalPayload> signal_from_json(const json::Value& body);

}  // namespace qv::rtc
