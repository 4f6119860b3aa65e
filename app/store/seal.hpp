// The database key and the store's one sealed format: nonce(12) || AES-256-GCM ciphertext ||
// tag(16) under the database key, with "quorvel-db-v1" as associated data.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/crypto/secret.hpp"
#include "core/result.hpp"

namespace qv::db {

using KeyView = std::span<const std::uint8_t, 32>;

inline constexpr std::size_t kSealOverhead = 28;

// HKDF-SHA-256 of the identity seed; the same seed always gives the same key.
SecretKey32 derive_db_key(KeyView seed);

// Fails only with "encrypt failed" (a plaintext over the GCM limit).
Result<Bytes, std::string> seal_bytes(KeyView key, std::span<const std::uint8_t> plaintext);

// Fails with "corrupt blob" (12 bytes or fewer) or "decrypt failed (wrong key or tampered)".
Result<Bytes, std::string> open_sealed(KeyView key, std::span<const std::uint8_t> sealed);

}  // namespace qv::db
