// The password-encrypted identity file: the only place where an identity's seed is stored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto/crypto.hpp"
#include "core/crypto/secret.hpp"
#include "core/error.hpp"

namespace qv {

inline constexpr std::uint32_t kIdentityKdfRounds = 200000;

// The outer document, in the order of its JSON members.
struct EncryptedIdentityFile {
  std::uint8_t v = 0;
  std::string kdf;
  std::uint32_t kdf_rounds = 0;
  Bytes salt;
  Bytes nonce;
  Bytes ciphertext;  // the sealed payload followed by its 16-byte tag
};

// The sealed content.
struct PlaintextPayload {
  std::uint8_t v = 0;
  std::string seed;  // hexadecimal
  std::string nickname;
  std::uint64_t created_at = 0;
};

// What opening a file gives back.
struct OpenedIdentityFile {
  SecretKey32 seed;
  std::string nickname;
  std::uint64_t created_at = 0;
};

// The file text; Crypto "encrypt identity file failed" on failure. Draws a fresh salt and nonce.
CoreResult<std::string> seal_identity_file(crypto::Key32View seed, std::string_view nickname,
                                           std::uint64_t created_at, std::string_view password);
// As seal_identity_file with the given salt and nonce (for reproducible files in tests).
CoreResult<std::string> seal_identity_file_with(crypto::Key32View seed, std::string_view nickname,
                                                std::uint64_t created_at, std::string_view password,
                                                const std::array<std::uint8_t, 16>& salt,
                                                const std::array<std::uint8_t, 12>& nonce);

// The seed, nickname and creation time; WrongPassword whatever the fault.
CoreResult<OpenedIdentityFile> open_identity_file(std::string_view text, std::string_view password);

// The outer document read and checked up to the key derivation: one object with the six
// members, v 1, the known kdf, salt of 16 and nonce of 12 bytes. WrongPassword otherwise.
CoreResult<EncryptedIdentityFile> read_encrypted_identity_file(std::string_view text);
// The decrypted payload as a record.
Result<PlaintextPayload, JsonError> read_plaintext_payload(std::string_view plaintext);
// Appends the member line "kdf_rounds": 200000 of the indented document (no separator).
void write_kdf_rounds_field(std::string& out);

}  // namespace qv
