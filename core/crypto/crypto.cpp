#include "core/crypto/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>

namespace qv::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct MacFree {
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "[crypto] %s failed\n", what);
  std::abort();
}

CoreError failure(const char* what) {
  ERR_clear_error();
  return CoreError::crypto(what);
}

// OpenSSL wants a non-null pointer even for empty input in some calls.
const unsigned char* ptr_of(ByteView v) {
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(ptr_of(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    fatal("digest");
  return out;
}

CoreResult<void> pbkdf2(const EVP_MD* md, ByteView password, ByteView salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) {
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT32_MAX) ||
      password.size() > static_cast<std::size_t>(INT32_MAX) ||
      salt.size() > static_cast<std::size_t>(INT32_MAX) ||
      out.size() > static_cast<std::size_t>(INT32_MAX))
    return err(CoreError::crypto("pbkdf2: bad parameters"));
  // PKCS5_PBKDF2_HMAC, unlike the bare provider, applies no SP 800-132 minimums; BIP39 uses
  // an 8-byte salt.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(ptr_of(password)),
                        static_cast<int>(password.size()), ptr_of(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                        static_cast<int>(out.size()), out.data()) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return err(failure("pbkdf2 failed"));
  }
  return {};
}

Pkey raw_private(int type, Key32View secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
}
Pkey raw_public(int type, Key32View pub) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
}

CoreResult<Key32> public_of(int type, Key32View secret, const char* what) {
  Pkey key = raw_private(type, secret);
  Key32 out;
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    return err(failure(what));
  return out;
}

}  // namespace

Digest32 sha256(ByteView data) {
  return digest<32>(EVP_sha256(), data);
}
Digest64 sha512(ByteView data) {
  return digest<64>(EVP_sha512(), data);
}

CoreResult<Digest32> hmac_sha256(ByteView key, ByteView data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return err(failure("hmac unavailable"));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  Digest32 out;
  std::size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), ptr_of(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), ptr_of(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size())
    return err(failure("hmac failed"));
  return out;
}

CoreResult<void> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                             std::span<std::uint8_t> out) {
  if (out.empty() || out.size() > 255 * 32) return err(CoreError::crypto("hkdf: bad length"));
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return err(failure("hkdf unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return err(failure("hkdf failed"));
  char digest_name[] = "SHA256";
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND;
  // An absent salt is the same as a zero-length one (RFC 5869 then uses HashLen zeros); an
  // absent info is an empty one.
  OSSL_PARAM params[6];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(ptr_of(ikm)), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
  if (!info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return err(failure("hkdf failed"));
  }
  return {};
}

CoreResult<void> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::span<std::uint8_t> out) {
  return pbkdf2(EVP_sha256(), password, salt, iterations, out);
}
CoreResult<void> pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::span<std::uint8_t> out) {
  return pbkdf2(EVP_sha512(), password, salt, iterations, out);
}

CoreResult<Key32> ed25519_public_from_seed(Key32View seed) {
  return public_of(EVP_PKEY_ED25519, seed, "ed25519 key failed");
}

CoreResult<Sig64> ed25519_sign(Key32View seed, ByteView message) {
  Pkey key = raw_private(EVP_PKEY_ED25519, seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Sig64 sig;
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr_of(message), message.size()) != 1 ||
      len != sig.size())
    return err(failure("ed25519 sign failed"));
  return sig;
}

bool ed25519_verify(Key32View public_key, ByteView message, Sig64View signature) {
  Pkey key = raw_public(EVP_PKEY_ED25519, public_key);
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr_of(message),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}

CoreResult<Key32> x25519_public_from_secret(Key32View secret) {
  return public_of(EVP_PKEY_X25519, secret, "x25519 key failed");
}

CoreResult<SecretKey32> x25519(Key32View secret, Key32View peer_public) {
  Pkey key = raw_private(EVP_PKEY_X25519, secret);
  Pkey peer = raw_public(EVP_PKEY_X25519, peer_public);
  if (!key || !peer) return err(failure("x25519 key failed"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1)
    return err(failure("x25519 failed"));
  SecretKey32 out;
  std::size_t len = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size()) return out;
  // The provider refuses an all-zero result with this one reason; for a clamped scalar that
  // happens exactly when the RFC 7748 output is 32 zero bytes, which is what we hand back.
  unsigned long e = ERR_peek_last_error();
  bool all_zero =
      ERR_GET_LIB(e) == ERR_LIB_PROV && ERR_GET_REASON(e) == PROV_R_FAILED_DURING_DERIVATION;
  ERR_clear_error();
  out.wipe();
  if (all_zero) return out;
  return err(CoreError::crypto("x25519 failed"));
}

CoreResult<Bytes> aes256gcm_seal(Key32View key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView associated_data, ByteView plaintext) {
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 16 ||
      associated_data.size() > static_cast<std::size_t>(INT32_MAX))
    return err(CoreError::crypto("aes-gcm: input too long"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  int tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(),
                                       nullptr) == 1;
  ok = ok && (associated_data.empty() ||
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                static_cast<int>(associated_data.size())) == 1);
  ok = ok && (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                     static_cast<int>(plaintext.size())) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) return err(failure("aes-gcm seal failed"));
  return out;
}

CoreResult<Bytes> aes256gcm_open(Key32View key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView associated_data, ByteView sealed) {
  if (sealed.size() < kGcmTagSize) return err(CoreError::crypto("aes-gcm: input too short"));
  if (sealed.size() > static_cast<std::size_t>(INT32_MAX) ||
      associated_data.size() > static_cast<std::size_t>(INT32_MAX))
    return err(CoreError::crypto("aes-gcm: input too long"));
  std::size_t body = sealed.size() - kGcmTagSize;
  std::array<std::uint8_t, kGcmTagSize> tag;
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes out(body);
  int len = 0;
  int tail = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(),
                                       nullptr) == 1;
  ok = ok && (associated_data.empty() ||
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                static_cast<int>(associated_data.size())) == 1);
  ok = ok && (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                             static_cast<int>(body)) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &tail) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves this function.
    wipe(out);
    return err(failure("aes-gcm open failed"));
  }
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > static_cast<std::size_t>(INT32_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    fatal("random source");
}

bool equal_ct(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(ptr_of(a), ptr_of(b), a.size()) == 0;
}

}  // namespace qv::crypto
