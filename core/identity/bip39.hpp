// BIP39 mnemonics with the English word list: making one, checking one, and its 64-byte seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/crypto/secret.hpp"
#include "core/error.hpp"

namespace qv::bip39 {

// The 2048 words of the English list, in order.
const std::array<std::string_view, 2048>& english_words();

// The mnemonic of 16, 20, 24, 28 or 32 bytes of entropy (12 to 24 words, joined by spaces).
CoreResult<SecretText> mnemonic_from_entropy(std::span<const std::uint8_t> entropy);
// A fresh 12-word mnemonic from 16 random bytes.
SecretText generate_mnemonic();
// Checks a mnemonic (words split at ASCII white space, word count, list membership,
// checksum) and gives it back as the words joined by single spaces. Mnemonic error otherwise.
CoreResult<SecretText> parse_mnemonic(std::string_view text);
// PBKDF2-HMAC-SHA-512(sentence, "mnemonic" + passphrase, 2048 rounds), 64 bytes. The texts
// must be ASCII: NFKD leaves ASCII unchanged, and other text is refused (Mnemonic error).
CoreResult<SecretKey64> seed_of(std::string_view sentence, std::string_view passphrase);

}  // namespace qv::bip39
