/*
 * Converts between entropy, BIP39 word sentences and the 64-byte seed. Entropy plus its checksum
 * bits is cut into 11-bit indexes into the word list; parsing reverses this, checks the checksum
 * and encodes the entropy again to get a normalised sentence. seed_of checks only for ASCII, so a
 * sentence should pass through parse_mnemonic first: other spacing would give another seed.
 * Intermediate indexes, digests and salt are wiped on the way.
 */
#include "core/identity/bip39.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"

namespace qv::bip39 {
namespace {

constexpr std::array<std::string_view, 2048> kEnglish = {
#include "bip39_english.inc"
};

constexpr std::uint32_t kSeedRounds = 2048;

bool is_ascii(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // below 0x80.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A fixed set, so the result does not depend on the locale as std::isspace does.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bit i of a big-endian bit string.
bool bit_of(std::span<const std::uint8_t> bytes, std::size_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Overwrites the elements but keeps the size, which parse_mnemonic still reads afterwards for its
// error text.
void wipe_indexes(std::vector<std::uint16_t>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size() * sizeof(v[0]));
}

}  // namespace

const std::array<std::string_view, 2048>& english_words() {
  return kEnglish;
}

CoreResult<SecretText> mnemonic_from_entropy(std::span<const std::uint8_t> entropy) {
  std::size_t ent_bits = entropy.size() * 8;
  if (ent_bits < 128 || ent_bits > 256 || ent_bits % 32 != 0)
    return err(CoreError::mnemonic("entropy must be 16, 20, 24, 28 or 32 bytes"));
  crypto::Digest32 checksum = crypto::sha256(entropy);
  // One checksum bit per 32 bits of entropy makes the total a multiple of 11: 128 + 4 = 132 bits
  // give 12 words, 256 + 8 = 264 give 24.
  std::size_t words = (ent_bits + ent_bits / 32) / 11;
  std::string sentence;
  // At most 24 words, each of up to 8 letters plus a space.
  sentence.reserve(24 * 9);  // no reallocation leaves words behind
  for (std::size_t w = 0; w < words; ++w) {
    std::size_t index = 0;
    for (std::size_t b = w * 11; b < w * 11 + 11; ++b) {
      // Past the entropy, bits come from the start of its SHA-256 digest. Eleven bits make an
      // index of at most 2047, so the list lookup stays in range.
      bool bit = b < ent_bits ? bit_of(entropy, b) : bit_of(checksum, b - ent_bits);
      index = (index << 1) | (bit ? 1 : 0);
    }
    if (w > 0) sentence.push_back(' ');
    sentence.append(kEnglish[index]);
  }
  OPENSSL_cleanse(checksum.data(), checksum.size());
  return SecretText(std::move(sentence));
}

SecretText generate_mnemonic() {
  Secret<16> entropy = crypto::random_secret<16>();
  // 16 bytes is an accepted length, so the result holds a value.
  return std::move(mnemonic_from_entropy(entropy.span())).value();
}

CoreResult<SecretText> parse_mnemonic(std::string_view text) {
  // Word positions only, never the words themselves, go into error texts: they are secret.
  std::vector<std::uint16_t> indexes;
  indexes.reserve(24);
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    // The binary search needs the list in byte order. The match is exact, so a capitalised word is
    // not found.
    auto it = std::lower_bound(kEnglish.begin(), kEnglish.end(), word);
    if (it == kEnglish.end() || *it != word) {
      wipe_indexes(indexes);
      return err(CoreError::mnemonic("word " + std::to_string(indexes.size() + 1) +
                                     " is not in the English word list"));
    }
    indexes.push_back(static_cast<std::uint16_t>(it - kEnglish.begin()));
    i = end;
  }
  std::size_t n = indexes.size();
  if (n < 12 || n > 24 || n % 3 != 0) {
    wipe_indexes(indexes);
    return err(CoreError::mnemonic("mnemonic has " + std::to_string(n) +
                                   " words; expected 12, 15, 18, 21 or 24"));
  }
  std::size_t total_bits = n * 11;
  // Exact for the accepted counts: 12 words are 132 bits, 132 * 32 / 33 = 128 of entropy, leaving
  // 4 of checksum.
  std::size_t ent_bits = total_bits * 32 / 33;
  Secret<33> bits;  // entropy followed by the checksum bits
  for (std::size_t b = 0; b < total_bits; ++b) {
    // Copies each index from its highest bit down. Bit 13 is bit 2 of word 1, read with shift 8
    // and stored in byte 1 under mask 0x04. Only ones are written, so this relies on storage that
    // starts zeroed; 24 words fill all 33 bytes.
    if ((indexes[b / 11] >> (10 - b % 11)) & 1) bits.data()[b / 8] |= std::uint8_t(0x80 >> (b % 8));
  }
  wipe_indexes(indexes);
  crypto::Digest32 checksum =
      crypto::sha256(std::span<const std::uint8_t>(bits.data(), ent_bits / 8));
  bool ok = true;
  for (std::size_t b = 0; b < total_bits - ent_bits; ++b)
    ok = ok && bit_of(bits.span(), ent_bits + b) == bit_of(checksum, b);
  OPENSSL_cleanse(checksum.data(), checksum.size());
  if (!ok) return err(CoreError::mnemonic("invalid checksum"));
  return mnemonic_from_entropy(std::span<const std::uint8_t>(bits.data(), ent_bits / 8));
}

CoreResult<SecretKey64> seed_of(std::string_view sentence, std::string_view passphrase) {
  // NFKD, which BIP39 applies to both texts, leaves ASCII unchanged; we do not normalise other
  // text, so rather than derive a seed that other BIP39 software would not, we refuse it.
  if (!is_ascii(sentence) || !is_ascii(passphrase))
    return err(CoreError::mnemonic("mnemonic and passphrase must be ASCII text"));
  std::string salt = "mnemonic";
  salt.append(passphrase);
  SecretKey64 seed;
  auto r = crypto::pbkdf2_hmac_sha512(crypto::view_of(sentence), crypto::view_of(salt), kSeedRounds,
                                      seed.span());
  // Wiped before the result is examined, because TRY_VOID returns early on failure and the salt
  // contains the passphrase.
  wipe(salt);
  TRY_VOID(std::move(r));
  return seed;
}

}  // namespace qv::bip39
