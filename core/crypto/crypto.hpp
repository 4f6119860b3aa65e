// The core's one layer over the cryptographic library: hashes, MACs, key derivations,
// Ed25519, X25519, AES-256-GCM and the operating system's random source.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <openssl/types.h>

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

// HMAC-SHA-256 on a context the calling thread keeps, for many MACs without setting up a
// context each time (one under a nested Hmac on the same thread gets a context of its own).
// When it ends, the key and every state made from it are overwritten in the context.
class Hmac {
 public:
  Hmac();
  ~Hmac();
  Hmac(const Hmac&) = delete;
  Hmac& operator=(const Hmac&) = delete;

  CoreResult<void> set_key(ByteView key);
  // The MAC, under the key set last, of the parts one after the other.
  CoreResult<void> mac(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 32> out);

 private:
  EVP_MAC_CTX* ctx_;
  bool own_;
};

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

enum class KeyType { x25519, ed25519 };

// A secret key of one curve: its 32 bytes, wiped on release, and the library's key object,
// made from them at first use and kept (copies share it), so that the public key and every
// agreement or signature after the first build no key. The object is made safely from
// several threads at once; changing the key (assignment, wipe) is not.
template <KeyType T>
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(Key32View secret) noexcept : secret_(secret) {}
  explicit PrivateKey(SecretKey32&& secret) noexcept : secret_(std::move(secret)) {}
  PrivateKey(const PrivateKey& o) noexcept;
  PrivateKey(PrivateKey&& o) noexcept;
  PrivateKey& operator=(const PrivateKey& o) noexcept;
  PrivateKey& operator=(PrivateKey&& o) noexcept;
  PrivateKey& operator=(const Key32& secret) noexcept;
  ~PrivateKey() { release(); }

  static PrivateKey random();
  PrivateKey copy() const { return *this; }
  void wipe() noexcept;

  static constexpr std::size_t size() { return 32; }
  const std::uint8_t* data() const { return secret_.data(); }
  std::span<const std::uint8_t, 32> span() const { return secret_.span(); }
  operator std::span<const std::uint8_t, 32>() const { return span(); }
  const Key32& bytes() const { return secret_.bytes(); }

  // Constant-time comparisons of the secret bytes.
  bool operator==(const PrivateKey& o) const { return secret_ == o.secret_; }
  bool operator==(const SecretKey32& o) const { return secret_ == o; }

  // The library's key object, made now when it is not yet; null when it cannot be made.
  EVP_PKEY* object() const;

 private:
  void release() noexcept;

  SecretKey32 secret_;
  mutable std::atomic<EVP_PKEY*> object_{nullptr};
};
using X25519Key = PrivateKey<KeyType::x25519>;
using Ed25519Key = PrivateKey<KeyType::ed25519>;

// Ed25519 (RFC 8032) with the 32-byte secret seed as the secret key.
CoreResult<Key32> ed25519_public_from_seed(Key32View seed);
CoreResult<Key32> ed25519_public_from_seed(const Ed25519Key& seed);
CoreResult<Sig64> ed25519_sign(Key32View seed, ByteView message);
CoreResult<Sig64> ed25519_sign(const Ed25519Key& seed, ByteView message);
// False for a bad signature and for a public key that is no curve point.
bool ed25519_verify(Key32View public_key, ByteView message, Sig64View signature);

// X25519 (RFC 7748). The scalar is clamped by the function itself.
CoreResult<Key32> x25519_public_from_secret(Key32View secret);
CoreResult<Key32> x25519_public_from_secret(const X25519Key& secret);
// The raw function output, with no test on it: a low-order peer key gives 32 zero bytes.
CoreResult<SecretKey32> x25519(Key32View secret, Key32View peer_public);
CoreResult<SecretKey32> x25519(const X25519Key& secret, Key32View peer_public);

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
