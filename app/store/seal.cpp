/*
 * Derives the store's key from the identity seed and seals or opens byte strings under it. No
 * state is kept between calls: seal_bytes puts the nonce in front of its result and open_sealed
 * reads it back from there, so key and blob suffice.
 */
#include "app/store/seal.hpp"

#include <cstdlib>

#include "core/crypto/crypto.hpp"

namespace qv::db {

namespace {

// Both strings feed the key derivation, and kLabel is also each blob's associated data; changing
// either leaves existing blobs unopenable.
constexpr std::string_view kSalt = "tamzorin-kq4-brine";
constexpr std::string_view kLabel = "quorvel-db-v1";
constexpr std::uint64_t kGcmLimit = std::uint64_t{1} << 36;

}  // namespace

SecretKey32 derive_db_key(KeyView seed) {
  auto key = crypto::hkdf_sha256<32>(crypto::view_of(kSalt), seed, crypto::view_of(kLabel));
  // HKDF with a 32-byte output fails only when the library cannot allocate.
  if (!key) std::abort();
  return std::move(key).value();
}

Result<Bytes, std::string> seal_bytes(KeyView key, std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() > kGcmLimit) return err(std::string("encrypt failed"));
  // Drawn anew for each call, since GCM loses its protection when a nonce repeats under one key.
  auto nonce = crypto::random_array<crypto::kGcmNonceSize>();
  auto body = crypto::aes256gcm_seal(key, nonce, crypto::view_of(kLabel), plaintext);
  if (!body) return err(std::string("encrypt failed"));
  Bytes out;
  out.reserve(nonce.size() + body->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<Bytes, std::string> open_sealed(KeyView key, std::span<const std::uint8_t> sealed) {
  if (sealed.size() <= crypto::kGcmNonceSize) return err(std::string("corrupt blob"));
  const std::string failed = "decrypt failed (wrong key or tampered)";
  // 13 to 27 bytes cannot hold nonce and tag; exactly 28 is a sealed empty plaintext and goes on
  // to decryption.
  if (sealed.size() < kSealOverhead || sealed.size() > kGcmLimit + 44) return err(failed);
  auto nonce = sealed.first<crypto::kGcmNonceSize>();
  auto plain = crypto::aes256gcm_open(key, nonce, crypto::view_of(kLabel),
                                      sealed.subspan(crypto::kGcmNonceSize));
  if (!plain) return err(failed);
  return std::move(plain).value();
}

}  // namespace qv::db
