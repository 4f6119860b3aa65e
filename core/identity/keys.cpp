/*
 * Derives an identity's keys from one 32-byte seed and computes the codes by which keys and
 * sessions are compared. A mnemonic yields the seed; the seed directly serves as Ed25519 key, and
 * HKDF with separate salts and info texts yields the X25519 secrets. Derivation is deterministic,
 * so epoch and index keys can be computed again whenever needed. Functions returning CoreResult
 * pass errors up, while those using must end the process on one. Changing a salt, an info text or
 * the order of joined inputs changes the results, so existing identities and peers would no longer
 * match.
 */
#include "core/identity/keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/encoding.hpp"
#include "core/identity/bip39.hpp"

namespace qv {
namespace {

using crypto::view_of;

// Used twice in seed_from_mnemonic, as BIP39 passphrase and as HKDF salt. It has to stay ASCII,
// because seed_of refuses other text.
constexpr std::string_view kMnemonicPassphrase = "dravik-p4n";
constexpr std::string_view kMasterInfo = "quorvel-master-v1";
constexpr std::string_view kIdentitySalt = "lumexo-kr7-wq";
constexpr std::string_view kIdentityInfo = "x25519";
constexpr std::string_view kSpkSalt = "vantilo-gq3-zh";
constexpr std::string_view kOpkSalt = "merovak-tw5-jx";
constexpr std::string_view kX3dhInfo = "quorvel-x3dh-v1";
// Both peers need these exact bytes, or x3dh_kdf gives them different keys.
constexpr std::array<std::uint8_t, 32> kX3dhSalt = {
    0x3c, 0x9e, 0x51, 0xa7, 0xd2, 0x08, 0x4b, 0xf6, 0xe1, 0x7a, 0x5c, 0x39, 0x08, 0xd4, 0xb2, 0xae,
    0x6f, 0x1c, 0x7a, 0x39, 0x58, 0xe2, 0xd4, 0x0b, 0x7c, 0x16, 0xa9, 0xe3, 0xf5, 0x08, 0x2d, 0x4c,
};

// The derivations below cannot fail for keys of the right length; the library failing on
// them means it cannot allocate, and carrying on with a wrong key would be worse than stopping.
template <class T>
T must(CoreResult<T> r) {
  // abort does not return, so value() below is reached only with a result.
  if (!r.ok()) {
    std::fprintf(stderr, "[crypto] %s\n", fmt_core_error(r.error()).c_str());
    std::abort();
  }
  return std::move(r).value();
}
void must(CoreResult<void> r) {
  if (!r.ok()) {
    std::fprintf(stderr, "[crypto] %s\n", fmt_core_error(r.error()).c_str());
    std::abort();
  }
}

SecretKey32 hkdf32(std::string_view salt, Key32View ikm, std::string_view info) {
  return must(crypto::hkdf_sha256<32>(view_of(salt), ikm, view_of(info)));
}

}  // namespace

Sig64 SigningKey::sign(ByteView message) const {
  return must(crypto::ed25519_sign(secret, message));
}

Key32 Identity::ikdh() const {
  return x25519_public_of(x25519_secret);
}

// Works in three steps: the normalised sentence, the 64-byte BIP39 seed, then HKDF down to 32
// bytes. As parsing normalises white space, the same words with other spacing give the same seed.
CoreResult<SecretKey32> seed_from_mnemonic(std::string_view mnemonic) {
  SecretText sentence = TRY(bip39::parse_mnemonic(mnemonic));
  SecretKey64 bip39_seed = TRY(bip39::seed_of(sentence.view(), kMnemonicPassphrase));
  SecretKey32 seed;
  TRY_VOID(crypto::hkdf_sha256(view_of(kMnemonicPassphrase), bip39_seed.span(),
                               view_of(kMasterInfo), seed.span()));
  bip39_seed.wipe();
  return seed;
}

// Makes the same signing key as identity_from_seed does for this seed, but aborts on failure
// instead of returning an error.
SigningKey signing_key_from_seed(Key32View seed) {
  // OpenSSL computes the SHA-512 expansion in a local buffer and cleanses it once used.
  crypto::Ed25519Key secret(seed);
  Key32 public_key = must(crypto::ed25519_public_from_seed(secret));
  return SigningKey{std::move(secret), public_key};
}

CoreResult<Identity> identity_from_seed(Key32View seed) {
  crypto::Ed25519Key signing(seed);
  // Computed while signing still holds the key; it is moved into the Identity below.
  Key32 ik = TRY(crypto::ed25519_public_from_seed(signing));
  SecretKey32 x_secret;
  TRY_VOID(
      crypto::hkdf_sha256(view_of(kIdentitySalt), seed, view_of(kIdentityInfo), x_secret.span()));
  return Identity{SecretKey32(seed), SigningKey{std::move(signing), ik},
                  crypto::X25519Key(std::move(x_secret))};
}

// Covers the three secrets that identity_from_seed fills in; the public key stays. A secret added
// to Identity has to be wiped here as well.
void zeroize_identity(Identity& identity) {
  identity.seed.wipe();
  identity.signing_key.secret.wipe();
  identity.x25519_secret.wipe();
}

SecretKey32 spk_secret_for_epoch(Key32View seed, std::uint32_t epoch) {
  // The epoch enters through the info text: epoch 3 uses "vantilo-gq3-zh-epoch3". Each epoch thus
  // has its own key, and nothing but the seed has to be stored.
  return hkdf32(kSpkSalt, seed, std::string(kSpkSalt) + "-epoch" + std::to_string(epoch));
}

Key32 spk_public_for_epoch(Key32View seed, std::uint32_t epoch) {
  return x25519_public_of(spk_secret_for_epoch(seed, epoch));
}

SecretKey32 spk_agree(Key32View seed, std::uint32_t epoch, Key32View peer_public) {
  return x25519_agree(spk_secret_for_epoch(seed, epoch), peer_public);
}

SecretKey32 opk_secret_for_index(Key32View seed, std::uint32_t index) {
  // Index 7 uses the info text "merovak-tw5-jx-7"; the different salt keeps these keys apart from
  // the epoch keys.
  return hkdf32(kOpkSalt, seed, std::string(kOpkSalt) + "-" + std::to_string(index));
}

Key32 opk_public_for_index(Key32View seed, std::uint32_t index) {
  return x25519_public_of(opk_secret_for_index(seed, index));
}

Key32 x25519_public_of(Key32View secret) {
  return must(crypto::x25519_public_from_secret(secret));
}
Key32 x25519_public_of(const crypto::X25519Key& secret) {
  return must(crypto::x25519_public_from_secret(secret));
}

SecretKey32 x25519_agree(Key32View secret, Key32View peer_public) {
  return must(crypto::x25519(secret, peer_public));
}
SecretKey32 x25519_agree(const crypto::X25519Key& secret, Key32View peer_public) {
  return must(crypto::x25519(secret, peer_public));
}

// Sized first and filled with std::copy: GCC 12 misreports vector::insert of spans at -O3.
Bytes session_ad(Key32View initiator_ik, Key32View responder_ik) {
  // The initiator's key comes first on both sides. If each side put its own key first, the two
  // would get different bytes.
  Bytes ad(64);
  std::copy(initiator_ik.begin(), initiator_ik.end(), ad.begin());
  std::copy(responder_ik.begin(), responder_ik.end(), ad.begin() + 32);
  return ad;
}

SecretKey64 x3dh_kdf(Key32View dh1, Key32View dh2, Key32View dh3, std::optional<Key32View> dh4) {
  Secret<128> ikm;
  std::copy(dh1.begin(), dh1.end(), ikm.data());
  std::copy(dh2.begin(), dh2.end(), ikm.data() + 32);
  std::copy(dh3.begin(), dh3.end(), ikm.data() + 64);
  // Counts the bytes in use: 96 for three shared secrets, 128 with the fourth. HKDF sees only
  // those, so leaving out dh4 is not the same as passing 32 zero bytes.
  std::size_t n = 96;
  if (dh4) {
    std::copy(dh4->begin(), dh4->end(), ikm.data() + 96);
    n = 128;
  }
  SecretKey64 out;
  must(crypto::hkdf_sha256(kX3dhSalt, ByteView(ikm.data(), n), view_of(kX3dhInfo), out.span()));
  return out;
}

Bytes sas_material_of(ByteView associated_data, std::span<const std::uint8_t, 64> x3dh_output) {
  // The associated data comes first, then the 64 bytes of output; both sides must join them in
  // this order to see the same safety_code.
  Bytes m(associated_data.size() + x3dh_output.size());
  std::copy(associated_data.begin(), associated_data.end(), m.begin());
  std::copy(x3dh_output.begin(), x3dh_output.end(),
            m.begin() + static_cast<std::ptrdiff_t>(associated_data.size()));
  return m;
}

std::string short_key_code(Key32View key) {
  crypto::Digest32 d = crypto::sha256(key);
  std::string code = base32_encode(d.data(), 5);  // 40 bits: 8 symbols, no padding
  // Gives nine characters, four on each side of the dash, the shape that check_account_id accepts.
  return code.substr(0, 4) + "-" + code.substr(4);
}

std::string key_fingerprint_hex(Key32View key) {
  return hex_encode(crypto::sha256(key));
}

std::string node_fingerprint(Key32View key) {
  crypto::Digest32 d = crypto::sha256(key);
  // The first 8 digest bytes as 16 digits, which is the beginning of key_fingerprint_hex for the
  // same key.
  return hex_encode(d.data(), 8);
}

CoreResult<void> check_account_id(std::string_view text) {
  std::size_t dash = text.find('-');
  // Demands nine characters with the only dash at index 4. Without a dash, find gives npos and the
  // first test fails, so dash + 1 is never computed from npos.
  bool shape = dash == 4 && text.size() == 9 && text.find('-', dash + 1) == std::string_view::npos;
  if (!shape) return err(CoreError::format("bad account_id: " + std::string(text)));
  for (char c : text) {
    // Accepts the symbols of base32_encode: "AB2C-D3EF" passes, "AB1C-D3EF" fails on the 1. This
    // checks the form only, not whether the id belongs to some key.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '-';
    if (!ok) return err(CoreError::format("bad account_id charset: " + std::string(text)));
  }
  return {};
}

std::array<std::string_view, 4> safety_code(ByteView sas_material) {
  crypto::Digest32 d = crypto::sha256(sas_material);
  // The low five bits of each byte pick one of 32 symbols, so 0x9A (154) picks number 26. As 256
  // is a multiple of 32, no symbol is favoured; four of them show 20 bits of the digest.
  return {SAS_SYMBOLS[d[0] & 31], SAS_SYMBOLS[d[1] & 31], SAS_SYMBOLS[d[2] & 31],
          SAS_SYMBOLS[d[3] & 31]};
}

}  // namespace qv
