// The node's "ack" frames: plain answers to requests and the receipts it sends to senders.
#pragma once

#include <string>

#include "core/protocol/frame.hpp"
#include "core/protocol/payloads.hpp"

namespace qv::relay {

inline AckPayload ack_payload(std::string ref_mid, AckStatus status = AckStatus::Delivered) {
  AckPayload p;
  p.ref_mid = std::move(ref_mid);
  p.status = status;
  return p;
}

// A new frame of kind "ack" (fresh mid, no from or to) carrying the payload.
inline Frame ack_frame(const AckPayload& payload) {
  return frame_with_payload(new_frame(FrameKind::Ack), ack_payload_to_json(payload));
}

}  // namespace qv::relay
