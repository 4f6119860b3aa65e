/*
 * Seals an identity's seed, nickname and creation time into a JSON document encrypted under a
 * password, and opens it again. Sealing builds an inner JSON payload, derives a key with PBKDF2
 * and encrypts with AES-256-GCM; opening runs the same steps backwards. The version, KDF name and
 * round count lie outside the encryption but are bound to it as associated data, so both
 * directions must build that text identically. Opening reports each failure as WrongPassword, so
 * the result does not tell which step refused the file. Buffers that held the seed are wiped along
 * the way.
 */
#include "core/identity/identity_file.hpp"

#include <optional>

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace qv {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::string_view kKdfName = "pbkdf2-hmac-sha256";

// For current files this is "1:pbkdf2-hmac-sha256:200000". Existing files open only while this
// format stays the same, as the GCM tag covers it.
std::string associated_data(std::uint8_t v, std::string_view kdf, std::uint32_t rounds) {
  return std::to_string(v) + ":" + std::string(kdf) + ":" + std::to_string(rounds);
}

// Uses the constant round count, not the one read from a file. A file whose kdf_rounds was altered
// still fails to open, because that number enters the associated data.
CoreResult<SecretKey32> derive_key(std::string_view password, crypto::ByteView salt) {
  SecretKey32 key;
  TRY_VOID(
      crypto::pbkdf2_hmac_sha256(crypto::view_of(password), salt, kIdentityKdfRounds, key.span()));
  return key;
}

// Returns 0 to 15, or -1 for a character that is no hex digit.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Either case of digits; odd length or another character fails.
std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // The digits decoded so far may be part of a seed, so they are wiped before the failure is
      // returned.
      wipe(out);
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The located tree keeps its own copy of every string; the payload's are wiped before release.
void wipe_strings(json::Node& n) {
  // Strings are wiped here and containers are walked recursively; member names and numbers are
  // left as they are.
  if (auto* s = std::get_if<std::string>(&n.v)) wipe(*s);
  if (auto* items = std::get_if<json::Node::Items>(&n.v))
    for (auto& item : *items) wipe_strings(item);
  if (auto* members = std::get_if<json::Node::Members>(&n.v))
    for (auto& m : *members) wipe_strings(m.value);
}

// Writes neither comma nor line break; the caller puts ",\n" between members.
void write_member(std::string& out, std::string_view name, std::string_view text_value) {
  out += "  ";
  json::write_json_string(out, name);
  out += ": ";
  json::write_json_string(out, text_value);
}

}  // namespace

void write_kdf_rounds_field(std::string& out) {
  out += "  \"kdf_rounds\": ";
  out += std::to_string(kIdentityKdfRounds);
}

CoreResult<std::string> seal_identity_file(crypto::Key32View seed, std::string_view nickname,
                                           std::uint64_t created_at, std::string_view password) {
  // A GCM nonce must not repeat under one key. A fresh salt for each call also gives a different
  // key when the same password is used again.
  auto salt = crypto::random_array<16>();
  auto nonce = crypto::random_array<12>();
  return seal_identity_file_with(seed, nickname, created_at, password, salt, nonce);
}

CoreResult<std::string> seal_identity_file_with(crypto::Key32View seed, std::string_view nickname,
                                                std::uint64_t created_at, std::string_view password,
                                                const std::array<std::uint8_t, 16>& salt,
                                                const std::array<std::uint8_t, 12>& nonce) {
  std::string payload;
  payload.reserve(128 + nickname.size() * 6);  // no reallocation leaves the seed behind
  payload += "{\"v\":1,\"seed\":";
  std::string seed_hex = hex_encode(seed.data(), seed.size());
  json::write_json_string(payload, seed_hex);
  wipe(seed_hex);
  payload += ",\"nickname\":";
  json::write_json_string(payload, nickname);
  payload += ",\"created_at\":" + std::to_string(created_at) + "}";

  auto key = derive_key(password, salt);
  if (!key.ok()) {
    wipe(payload);
    return err(CoreError::crypto("encrypt identity file failed"));
  }
  std::string ad = associated_data(kVersion, kKdfName, kIdentityKdfRounds);
  auto sealed = crypto::aes256gcm_seal(*key, nonce, crypto::view_of(ad), crypto::view_of(payload));
  // Key and payload are wiped before the outcome of sealing is tested, so the failure path below
  // leaves neither behind.
  key->wipe();
  wipe(payload);
  if (!sealed.ok()) return err(CoreError::crypto("encrypt identity file failed"));

  // Assembled by hand to fix the member order and the two-space indentation.
  std::string out = "{\n  \"v\": 1,\n";
  write_member(out, "kdf", kKdfName);
  out += ",\n";
  write_kdf_rounds_field(out);
  out += ",\n";
  write_member(out, "salt", base64_encode(salt));
  out += ",\n";
  write_member(out, "nonce", base64_encode(nonce));
  out += ",\n";
  write_member(out, "ciphertext", base64_encode(*sealed));
  out += "\n}";
  return out;
}

CoreResult<EncryptedIdentityFile> read_encrypted_identity_file(std::string_view text) {
  auto doc = json::parse_located(text);
  if (!doc.ok()) return err(CoreError::wrong_password());
  EncryptedIdentityFile f;
  auto read = json::ValueRef(*doc).read_object(
      "struct EncryptedIdentityFile",
      {json::required("v", f.v), json::required("kdf", f.kdf),
       json::required("kdf_rounds", f.kdf_rounds), json::required("salt", f.salt),
       json::required("nonce", f.nonce), json::required("ciphertext", f.ciphertext)});
  // The read result is tested first, since the fields mean nothing if it failed. The nonce length
  // must be checked here because open_identity_file copies it into a 12-byte array without another
  // check. kdf_rounds is not compared here; a different value fails later at the GCM tag.
  if (!read.ok() || f.v != kVersion || f.kdf != kKdfName || f.salt.size() != 16 ||
      f.nonce.size() != crypto::kGcmNonceSize)
    return err(CoreError::wrong_password());
  return f;
}

Result<PlaintextPayload, JsonError> read_plaintext_payload(std::string_view plaintext) {
  auto doc = TRY(json::parse_located(plaintext));
  PlaintextPayload p;
  auto read = json::ValueRef(doc).read_object(
      "struct PlaintextPayload",
      {json::required("v", p.v), json::required("seed", p.seed),
       json::required("nickname", p.nickname), json::required("created_at", p.created_at)});
  // Done before the result is tested, so the tree's copy of the seed is gone on both paths.
  wipe_strings(doc.root);
  if (!read.ok()) {
    wipe(p.seed);
    return err(std::move(read).error());
  }
  // The record still holds the seed as hex text, which the caller must wipe. The version is not
  // checked here; open_identity_file does that.
  return p;
}

CoreResult<OpenedIdentityFile> open_identity_file(std::string_view text,
                                                  std::string_view password) {
  EncryptedIdentityFile f = TRY(read_encrypted_identity_file(text));
  auto key = derive_key(password, f.salt);
  if (!key.ok()) return err(CoreError::wrong_password());
  // Built from the file's own values, so a change to any of them makes authentication fail.
  std::string ad = associated_data(f.v, f.kdf, f.kdf_rounds);
  std::array<std::uint8_t, 12> nonce;
  std::copy(f.nonce.begin(), f.nonce.end(), nonce.begin());
  auto plain = crypto::aes256gcm_open(*key, nonce, crypto::view_of(ad), f.ciphertext);
  key->wipe();
  if (!plain.ok()) return err(CoreError::wrong_password());

  auto payload = read_plaintext_payload(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The record has its own strings, so the decrypted text can be wiped as soon as it has been
  // read, whether or not reading succeeded.
  wipe(*plain);
  if (!payload.ok() || payload->v != kVersion) {
    // A failed read has already wiped its seed, so only a record with the wrong version needs it
    // here.
    if (payload.ok()) wipe(payload->seed);
    return err(CoreError::wrong_password());
  }
  auto seed_bytes = hex_decode(payload->seed);
  wipe(payload->seed);
  if (!seed_bytes) return err(CoreError::wrong_password());
  // Exactly 32 bytes, as vec_to_key32 demands; copied straight into wiping storage.
  if (seed_bytes->size() != 32) {
    wipe(*seed_bytes);
    return err(CoreError::wrong_password());
  }
  // The fixed-size span needs the length check above. The seed is copied, so the decoded bytes are
  // wiped separately below.
  OpenedIdentityFile out{SecretKey32(std::span<const std::uint8_t, 32>(seed_bytes->data(), 32)),
                         std::move(payload->nickname), payload->created_at};
  wipe(*seed_bytes);
  return out;
}

}  // namespace qv
