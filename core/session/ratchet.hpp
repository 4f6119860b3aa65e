// One contact's session: the double-ratchet state with the pair's associated data and the
// safety-code material, sealing and opening of messages, and the stored JSON form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/crypto.hpp"
#include "core/crypto/secret.hpp"
#include "core/error.hpp"
#include "core/json/reader.hpp"
#include "core/session/envelope.hpp"

namespace qv {

// Most message keys kept for messages not yet received, over all chains together.
inline constexpr std::size_t SKIPPED_KEYS_MAX = 512;
// Most keys one message may make us derive in one chain; bounds the cost of a single message.
inline constexpr std::uint32_t SKIPPED_GAP_MAX = 2000;

// Message keys of messages not yet received: hex of the peer's ratchet public key -> message
// number -> message key.
using SkippedKeys = std::map<std::string, std::map<std::uint32_t, Key32>, std::less<>>;

// The double-ratchet state. Its keys are wiped when it is released; copies are plain copies
// (the ratchet key's library object is shared).
struct RatchetState {
  Key32 root_key{};
  std::optional<Key32> send_chain;
  std::optional<Key32> recv_chain;
  crypto::X25519Key dh_send_priv;
  Key32 dh_send_pub{};
  std::optional<Key32> dh_recv;
  std::uint32_t ns = 0;
  std::uint32_t nr = 0;
  std::uint32_t pn = 0;
  SkippedKeys skipped;

  RatchetState() = default;
  RatchetState(const RatchetState&) = default;
  RatchetState(RatchetState&&) = default;
  // Assignment swaps, so that the replaced keys are wiped with the temporary.
  RatchetState& operator=(const RatchetState& o);
  RatchetState& operator=(RatchetState&& o) noexcept;
  ~RatchetState();

  void swap(RatchetState& o) noexcept;
  // Number of message keys in skipped, over all chains.
  std::size_t skipped_count() const;
  bool operator==(const RatchetState&) const = default;
};

struct Session {
  Bytes ad;  // initiator's ik || responder's ik
  RatchetState ratchet;
  std::optional<InitialHeader> pending_initial;  // repeated in every message until answered
  Bytes sas_material;                            // ad || X3DH output; wiped on release

  Session() = default;
  Session(const Session&) = default;
  Session(Session&&) = default;
  Session& operator=(const Session& o);
  Session& operator=(Session&& o) noexcept;
  ~Session();

  void swap(Session& o) noexcept;
  bool operator==(const Session&) const = default;
};

// KDF_RK: HKDF(salt = root key, ikm = DH output, "quorvel-ratchet-v1") -> (root key, chain key).
struct RootStep {
  SecretKey32 root_key;
  SecretKey32 chain_key;
};
CoreResult<RootStep> root_key_step(crypto::Key32View root_key, crypto::Key32View dh_output);
// KDF_CK: HMAC(chain key, [constant]); 0x01 gives the message key, 0x02 the next chain key.
inline constexpr std::uint8_t kMessageKeyByte = 0x01;
inline constexpr std::uint8_t kChainKeyByte = 0x02;
CoreResult<SecretKey32> chain_key_step(crypto::Key32View chain_key, std::uint8_t constant);
// The AES-GCM nonce of a message key.
CoreResult<crypto::Nonce12> message_nonce(crypto::Key32View message_key);
// The session's ad followed by {"dh":base64,"pn":N,"n":N}.
Bytes message_associated_data(const Bytes& ad, const RatchetHeader& header);

// Seals a plaintext with the sending chain. The chain advances even when sealing then fails.
CoreResult<SessionEnvelope> ratchet_encrypt(Session& session, crypto::ByteView plaintext);
// Opens an envelope; the session changes only when the message opens.
CoreResult<Bytes> ratchet_decrypt(Session& session, const SessionEnvelope& envelope);
// Moves the receiving chain's keys up to `until` into skipped. When the store is full the
// oldest keys make room (other chains' first, then the lowest numbers); only a gap of more
// than SKIPPED_GAP_MAX keys is refused.
CoreResult<void> skip_message_keys(RatchetState& state, std::uint32_t until);

// The stored form: compact JSON, ratchet keys as arrays of numbers. The text holds secret
// keys: the caller seals it and wipes it (qv::wipe).
std::string session_to_json(const Session& session);
CoreResult<Session> session_from_json(std::string_view text);
Result<RatchetState, JsonError> read_ratchet_state(const json::ValueRef& v);
// A JSON array of numbers 0-255.
Result<Bytes, JsonError> bytes_from_json_array(const json::ValueRef& v);
// Null (absent) or an InitialHeader object with base64 keys.
Result<std::optional<InitialHeader>, JsonError> read_pending_initial(const json::ValueRef& v);

}  // namespace qv
