// Starting a session with X3DH: the peer's prekey bundle read from a key-package reply, the
// initiator's start against that bundle and the responder's start from a first envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/crypto.hpp"
#include "core/error.hpp"
#include "core/identity/keys.hpp"
#include "core/json/value.hpp"
#include "core/session/envelope.hpp"
#include "core/session/ratchet.hpp"

namespace qv {

// The published keys of one account.
struct PrekeyBundle {
  Key32 ik{};    // Ed25519 identity public key
  Key32 ikdh{};  // X25519 identity public key
  std::uint32_t spk_epoch = 0;
  Key32 spk{};      // X25519 signed prekey of that epoch
  Sig64 spk_sig{};  // Ed25519 signature by ik over the 32 bytes of spk
  std::optional<std::uint32_t> opk_id;
  std::optional<Key32> opk;

  bool operator==(const PrekeyBundle&) const = default;
};

// The bundle of a "keypkg.get" reply payload ("ik_ed25519" taken for "ik", "opk": {id, key}
// split into opk_id and opk).
CoreResult<PrekeyBundle> prekey_bundle_from_reply(const json::Value& payload);

// Which bundle field a reply member fills.
enum class PrekeyBundleField : std::uint8_t { Ik, Ikdh, SpkEpoch, Spk, SpkSig, OpkId, Opk, Other };
PrekeyBundleField prekey_bundle_field(std::string_view member);
Result<Sig64, JsonError> bundle_sig_from_json(json::Value v);
Result<std::optional<Key32>, JsonError> bundle_opk_from_json(json::Value v);

// Initiator: checks the bundle and its spk signature, agrees on the first root key and starts
// a sending chain; the session repeats its X3DH header until the contact answers.
CoreResult<Session> initiate_session(const Identity& identity, const PrekeyBundle& bundle);
// Responder: the session of an "initial" envelope; it can send once it has opened a message.
CoreResult<Session> accept_session(const Identity& identity, const SessionEnvelope& envelope);

// Whether 32 bytes decode as a compressed Edwards point of Ed25519 (RFC 8032, 5.1.3).
bool ed25519_point_decodes(crypto::Key32View encoded);

}  // namespace qv
