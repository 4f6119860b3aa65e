// The core's one layer over the cryptographic library: hashes, MACs, key derivations,
// Ed25519, X25519, AES-256-GCM and the operating system's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/secret.hpp"
#include "core/error.hpp"

namespace qv::crypto {

using ByteView = std::span<const std::uint8_t>;
using Key32View = std::span<const std::uint8_t, 32>;
using Sig64View = std::span<const std::uint8_t, 64>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
using Nonce12 = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

// The bytes of a text, for passing texts (salts, infos, passwords) as byte input.
inline ByteView view_of(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Hashes. They fail only when the library cannot allocate, which ends the program.
Digest32 sha256(ByteView data);
Digest64 sha512(ByteView data);

CoreResult<Digest32> hmac_sha256(ByteView key, ByteView data);

// RFC 5869: extract with salt, then expand with info into out (at most 255 * 32 bytes).
CoreResult<void> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                             std::span<std::uint8_t> out);
template <std::size_t N>
CoreResult<Secret<N>> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info) {
  Secret<N> out;
  TRY_VOID(hkdf_sha256(salt, ikm, info, out.span()));
  return out;
}

// PBKDF2 (RFC 8018) with HMAC-SHA-256 or HMAC-SHA-512, iterations >= 1.
CoreResult<void> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::span<std::uint8_t> out);
CoreResult<void> pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::span<std::uint8_t> out);

// Ed25519 (RFC 8032) with the 32-byte secret seed as the secret key.
CoreResult<Key32> ed25519_public_from_seed(Key32View seed);
CoreResult<Sig64> ed25519_sign(Key32View seed, ByteView message);
// False for a bad signature and for a public key that is no curve point.
bool ed25519_verify(Key32View public_key, ByteView message, Sig64View signature);

// X25519 (RFC 7748). The scalar is clamped by the function itself.
CoreResult<Key32> x25519_public_from_secret(Key32View secret);
// The raw function output, with no test on it: a low-order peer key gives 32 zero bytes.
CoreResult<SecretKey32> x25519(Key32View secret, Key32View peer_public);

// AES-256-GCM with associated data; the sealed form is ciphertext || 16-byte tag.
CoreResult<Bytes> aes256gcm_seal(Key32View key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView associated_data, ByteView plaintext);
// Fails with Crypto when the input is shorter than the tag or the tag does not verify.
CoreResult<Bytes> aes256gcm_open(Key32View key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView associated_data, ByteView sealed);

// Cryptographically secure bytes from the operating system; a failing source ends the program.
void random_bytes(std::span<std::uint8_t> out);
template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a;
  random_bytes(a);
  return a;
}
template <std::size_t N>
Secret<N> random_secret() {
  Secret<N> s;
  random_bytes(s.span());
  return s;
}

// Constant-time equality of two byte strings (false when the lengths differ).
bool equal_ct(ByteView a, ByteView b);

}  // namespace qv::crypto
