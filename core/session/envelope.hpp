// The sealed form of one application message: an "initial" envelope carries the X3DH header
// besides the ratchet header and ciphertext, a "regular" one only the latter two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace qv {

struct InitialHeader {
  Key32 ik{};    // initiator's Ed25519 identity public key
  Key32 ikdh{};  // initiator's X25519 identity public key
  Key32 ek{};    // initiator's ephemeral X25519 public key
  std::uint32_t spk_epoch = 0;
  std::optional<std::uint32_t> opk_id;

  bool operator==(const InitialHeader&) const = default;
};

struct RatchetHeader {
  Key32 dh{};  // sender's current ratchet public key
  std::uint32_t pn = 0;
  std::uint32_t n = 0;

  bool operator==(const RatchetHeader&) const = default;
};

struct InitialEnvelope {
  InitialHeader x3dh;
  RatchetHeader rt;
  Bytes ct;

  bool operator==(const InitialEnvelope&) const = default;
};

struct RegularEnvelope {
  RatchetHeader rt;
  Bytes ct;

  bool operator==(const RegularEnvelope&) const = default;
};

using SessionEnvelope = std::variant<InitialEnvelope, RegularEnvelope>;

const RatchetHeader& envelope_ratchet_header(const SessionEnvelope& e);
const Bytes& envelope_ciphertext(const SessionEnvelope& e);
// The X3DH header of an initial envelope; nullptr for a regular one.
const InitialHeader* envelope_initial_header(const SessionEnvelope& e);

// The canonical compact text: {"t":...,["x3dh":{...},]"rt":{...},"ct":...}.
std::string serialize_session_envelope(const SessionEnvelope& e);
// Reads an envelope text; members and tag in any order, unknown members skipped.
CoreResult<SessionEnvelope> deserialize_session_envelope(std::string_view text);

// A JSON string holding the base64 of the bytes.
json::Value serialize_bytes_b64(const Bytes& bytes);
// The base64-decoded bytes of a JSON string, any length.
Result<Bytes, JsonError> deserialize_bytes_b64(const json::ValueRef& v);

// The header readers of the envelope: members in any order, unknown members skipped, each
// known member at most once; an absent or null "opk_id" gives none.
Result<InitialHeader, JsonError> read_initial_header(const json::ValueRef& v);
Result<RatchetHeader, JsonError> read_ratchet_header(const json::ValueRef& v);

// The payload of a "msg" frame: a JSON string with the base64 of the envelope's text.
json::Value envelope_to_msg_payload(const SessionEnvelope& e);
// Unwraps a "msg" payload: a JSON string, strict base64, UTF-8 text, then an envelope.
CoreResult<SessionEnvelope> envelope_from_msg_payload(const std::optional<json::Value>& payload);

}  // namespace qv
