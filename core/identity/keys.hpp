// The identity key set derived from one 32-byte seed, the prekeys of any epoch and index,
// the X3DH functions, and the printable forms of keys (account id, device id, node
// fingerprint, safety code).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/crypto.hpp"
#include "core/crypto/secret.hpp"
#include "core/error.hpp"

namespace qv {

using crypto::ByteView;
using crypto::Key32View;

// An Ed25519 key pair whose secret key is a 32-byte seed (RFC 8032).
struct SigningKey {
  crypto::Ed25519Key secret;
  Key32 public_key{};

  Sig64 sign(ByteView message) const;
  SigningKey copy() const { return SigningKey{secret.copy(), public_key}; }
};

// The unlocked key set of the local user. Move-only; its secrets are wiped on release. The
// signing and X25519 secrets keep their library key objects, made once.
struct Identity {
  SecretKey32 seed;
  SigningKey signing_key;           // secret = seed; public key = ik
  crypto::X25519Key x25519_secret;  // the X25519 identity secret; its public key is ikdh

  const Key32& ik() const { return signing_key.public_key; }
  Key32 ikdh() const;
  Identity copy() const { return Identity{seed.copy(), signing_key.copy(), x25519_secret.copy()}; }
};

// The identity seed of a BIP39 mnemonic (validated first; Mnemonic error when it is not one).
CoreResult<SecretKey32> seed_from_mnemonic(std::string_view mnemonic);
// Never fails in practice; the result type admits a CoreError.
CoreResult<Identity> identity_from_seed(Key32View seed);
SigningKey signing_key_from_seed(Key32View seed);
// Overwrites the seed, the Ed25519 secret and the X25519 identity secret with zeros.
void zeroize_identity(Identity& identity);

// Prekeys, from the identity's seed (not its X25519 secret). Returned secrets are the
// caller's to wipe (they wipe themselves when released).
SecretKey32 spk_secret_for_epoch(Key32View seed, std::uint32_t epoch);
Key32 spk_public_for_epoch(Key32View seed, std::uint32_t epoch);
SecretKey32 spk_agree(Key32View seed, std::uint32_t epoch, Key32View peer_public);
SecretKey32 opk_secret_for_index(Key32View seed, std::uint32_t index);
Key32 opk_public_for_index(Key32View seed, std::uint32_t index);

// X25519 public key of a secret scalar.
Key32 x25519_public_of(Key32View secret);
Key32 x25519_public_of(const crypto::X25519Key& secret);
// Raw X25519 output; no test is made on it (a low-order peer key gives 32 zero bytes).
SecretKey32 x25519_agree(Key32View secret, Key32View peer_public);
SecretKey32 x25519_agree(const crypto::X25519Key& secret, Key32View peer_public);

// Associated data of a session: the initiator's ik followed by the responder's ik (64 bytes).
Bytes session_ad(Key32View initiator_ik, Key32View responder_ik);
// HKDF over DH1 || DH2 || DH3 [|| DH4]; 64 bytes, the first 32 being the first root key.
SecretKey64 x3dh_kdf(Key32View dh1, Key32View dh2, Key32View dh3,
                     std::optional<Key32View> dh4 = std::nullopt);
// The associated data followed by the X3DH output: what the safety code is computed from.
Bytes sas_material_of(ByteView associated_data, std::span<const std::uint8_t, 64> x3dh_output);

// Account id of a key: "XXXX-XXXX", base32 of the first 5 bytes of its SHA-256.
std::string short_key_code(Key32View key);
// Device id of a key: SHA-256 of it in lowercase hexadecimal (64 digits).
std::string key_fingerprint_hex(Key32View key);
// Node fingerprint (node_fp): the first 16 digits of key_fingerprint_hex.
std::string node_fingerprint(Key32View key);
// Accepts "XXXX-XXXX" over "A"-"Z" and "2"-"7" unchanged; Format error otherwise.
CoreResult<void> check_account_id(std::string_view text);

// The 32 safety-code symbols, each one Unicode scalar value in UTF-8.
inline constexpr std::array<std::string_view, 32> SAS_SYMBOLS = {
    "\U0001F347", "\U0001F336", "\U0001F95D", "\U0001F423", "\U0001F986", "\U0001F989",
    "\U0001F40B", "\U0001F42C", "\U0001F98B", "\U0001F338", "\U0001F335", "\U0001F341",
    "\U0001F308", "\U000026C5", "\U0001F525", "\U00002B50", "\U0001F349", "\U0001F344",
    "\U0001F422", "\U0001F419", "\U0001F995", "\U0001F994", "\U0001F430", "\U0001F43B",
    "\U0001F98A", "\U0001F43C", "\U0001F981", "\U0001F437", "\U0001F438", "\U0001F435",
    "\U0001F984", "\U0001F41D",
};
// Four symbols from a session's sas_material.
std::array<std::string_view, 4> safety_code(ByteView sas_material);

}  // namespace qv
