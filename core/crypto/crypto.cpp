/*
 * Carries out the core's hashing, MACs, key derivation, signatures, key agreement and
 * authenticated encryption through OpenSSL. The fallible operations run a chain of library calls
 * that stops at the first failure and turn the outcome into a CoreResult, while hashing and random
 * bytes abort, having no error to return. Fetched algorithms are shared by the whole process; an
 * HMAC context belongs to one thread and is borrowed by the one-shot MAC and by HKDF. Signing and
 * agreement take either raw key bytes, building a key object for that call, or a PrivateKey, which
 * keeps its object; both forms end in the same helpers.
 */
#include "core/crypto/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>

namespace qv::crypto {
namespace {

// These deleters let the unique_ptr aliases below free library handles on every return path, early
// error returns included.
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
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// For functions that return a plain value and so cannot report an error. abort runs no destructors
// and no exit handlers.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "[crypto] %s failed\n", what);
  std::abort();
}

// For errors that follow a library call: emptying this thread's OpenSSL error queue keeps an old
// entry from being taken for the cause of a later failure, as agree_with decides by the last
// entry.
CoreError failure(const char* what) {
  ERR_clear_error();
  return CoreError::crypto(what);
}

// OpenSSL wants a non-null pointer even for empty input in some calls.
const unsigned char* ptr_of(ByteView v) {
  // Static, so that the address stays valid after the return. Callers still pass length 0, so the
  // byte is not read.
  static const unsigned char empty = 0;
  return v.empty() ? &empty : v.data();
}

// Every algorithm is fetched once and kept for the program's life: fetching takes the
// library's global locks and costs more than hashing a short input. The objects are
// reference-counted and read-only, so that all threads share them.
struct Algorithms {
  // A failed fetch leaves a null pointer here and is noticed at use: the digest getters abort,
  // new_hmac_context returns null, and the GCM initialisation fails for want of a cipher.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
};
const Algorithms& algorithms() {
  // The language runs this initialiser once even when threads arrive together. The object is never
  // deleted, so code that still runs during program exit can use it.
  static const Algorithms* const kept = new Algorithms;
  return *kept;
}

const EVP_MD* sha256_md() {
  if (!algorithms().sha256) fatal("sha256 fetch");
  return algorithms().sha256;
}
const EVP_MD* sha512_md() {
  if (!algorithms().sha512) fatal("sha512 fetch");
  return algorithms().sha512;
}

// An HMAC-SHA-256 context with its digest set: setting it fetches the digest again.
EVP_MAC_CTX* new_hmac_context() {
  if (!algorithms().hmac) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().hmac);
  // A writable array because the parameter constructor takes a plain char pointer; the length 0
  // passed with it means that the string's own length is used.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A context without its digest would be useless, so it is freed and null returned; Hmac reports
  // that from set_key and mac.
  if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// The calling thread's HMAC context, lent to one Hmac at a time.
struct ThreadHmac {
  // Made by the first Hmac on the thread and freed when the thread ends.
  EVP_MAC_CTX* ctx = nullptr;
  // Needs no lock, being per thread. It keeps a nested Hmac from replacing the key of the outer
  // one.
  bool lent = false;
  ~ThreadHmac() { EVP_MAC_CTX_free(ctx); }
};
thread_local ThreadHmac thread_hmac;

// N must be the output size of md, 32 for SHA-256 and 64 for SHA-512: EVP_Digest writes the whole
// digest into out before len can be compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out;
  unsigned int len = 0;
  if (EVP_Digest(ptr_of(data), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    fatal("digest");
  return out;
}

// The library takes these lengths and the count as int, so larger values are refused before the
// casts could change them.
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

// The key object keeps its own copy of the bytes, so secret need not outlive it. On failure the
// pointer is empty, which the helpers below test for.
Pkey raw_private(int type, Key32View secret) {
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
}
Pkey raw_public(int type, Key32View pub) {
  return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size()));
}

// Borrows key and accepts null, so that callers can pass the result of a failed key construction
// straight on and get the error named by what.
CoreResult<Key32> public_of(EVP_PKEY* key, const char* what) {
  Key32 out;
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size())
    return err(failure(what));
  return out;
}

// Ed25519 hashes internally and signs in one call, hence the null digest and EVP_DigestSign with
// the whole message instead of update steps.
CoreResult<Sig64> sign_with(EVP_PKEY* key, ByteView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Sig64 sig;
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr_of(message), message.size()) != 1 ||
      len != sig.size())
    return err(failure("ed25519 sign failed"));
  return sig;
}

CoreResult<SecretKey32> agree_with(EVP_PKEY* key, Key32View peer_public) {
  Pkey peer = raw_public(EVP_PKEY_X25519, peer_public);
  if (!key || !peer) return err(failure("x25519 key failed"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The final 0 turns off validation of the peer key, so that a low-order key reaches the
  // derivation and gets the zero result handled below.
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
  // Cleared only after e has been read and judged.
  ERR_clear_error();
  // Wiping leaves 32 zero bytes: in the all-zero case that is the result itself, otherwise it
  // removes partial output.
  out.wipe();
  if (all_zero) return out;
  return err(CoreError::crypto("x25519 failed"));
}

constexpr int pkey_type(KeyType t) {
  return t == KeyType::x25519 ? EVP_PKEY_X25519 : EVP_PKEY_ED25519;
}

}  // namespace

Digest32 sha256(ByteView data) {
  return digest<32>(sha256_md(), data);
}
Digest64 sha512(ByteView data) {
  return digest<64>(sha512_md(), data);
}

// Borrows the thread's context when it is free, otherwise makes one. If neither works, ctx_ stays
// null with own_ set, which the destructor can free harmlessly. An Hmac must end on the thread
// that made it, because the destructor hands back the context of the thread it runs on.
Hmac::Hmac() : ctx_(nullptr), own_(false) {
  ThreadHmac& t = thread_hmac;
  if (!t.lent) {
    if (!t.ctx) t.ctx = new_hmac_context();
    if (t.ctx) {
      t.lent = true;
      ctx_ = t.ctx;
      return;
    }
  }
  ctx_ = new_hmac_context();
  own_ = true;
}

Hmac::~Hmac() {
  if (own_) {
    // Freeing the context clears its key and states.
    EVP_MAC_CTX_free(ctx_);
    return;
  }
  // A kept context outlives us: key it with zeros, which overwrites the key's copy and the
  // inner and outer states. Should that fail, the context goes and the next Hmac makes one.
  static const std::uint8_t zeros[32] = {};
  if (EVP_MAC_init(ctx_, zeros, sizeof zeros, nullptr) != 1) {
    ERR_clear_error();
    EVP_MAC_CTX_free(ctx_);
    thread_hmac.ctx = nullptr;
  }
  // Reset even when the context was dropped; otherwise every later Hmac on this thread would have
  // to make its own.
  thread_hmac.lent = false;
}

// ptr_of matters here: for an empty key a null pointer would mean "keep the present key", not "use
// an empty one".
CoreResult<void> Hmac::set_key(ByteView key) {
  if (!ctx_) return err(failure("hmac unavailable"));
  if (EVP_MAC_init(ctx_, ptr_of(key), key.size(), nullptr) != 1) return err(failure("hmac failed"));
  return {};
}

// Needs a set_key before it. Parts are joined without separators, so "ab", "c" gives the same MAC
// as "a", "bc". All parts are read before out is written, so out may overlap a part, as it does in
// hkdf_sha256.
CoreResult<void> Hmac::mac(std::initializer_list<ByteView> parts, std::span<std::uint8_t, 32> out) {
  if (!ctx_) return err(failure("hmac unavailable"));
  // A null key restarts the MAC under the key already set, which lets one set_key serve many
  // calls.
  bool ok = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
  for (ByteView part : parts)
    ok = ok && (part.empty() || EVP_MAC_update(ctx_, part.data(), part.size()) == 1);
  std::size_t len = 0;
  ok = ok && EVP_MAC_final(ctx_, out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return err(failure("hmac failed"));
  }
  return {};
}

CoreResult<Digest32> hmac_sha256(ByteView key, ByteView data) {
  Hmac h;
  TRY_VOID(h.set_key(key));
  Digest32 out;
  TRY_VOID(h.mac({data}, out));
  return out;
}

// RFC 5869 on the kept HMAC context: the library's HKDF of this version fetches its digest
// and its MAC again on every call, which costs more than the derivation.
CoreResult<void> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                             std::span<std::uint8_t> out) {
  // The block counter is a single byte, so at most 255 blocks of 32 bytes, 8160 in all, can be
  // made.
  if (out.empty() || out.size() > 255 * 32) return err(CoreError::crypto("hkdf: bad length"));
  Hmac h;
  SecretKey32 prk;
  SecretKey32 block;
  // An absent salt keys the MAC with no bytes, which is the same as HashLen zeros.
  auto derived = [&]() -> CoreResult<void> {
    // Extract: the salt is the key and the input material the message. The result then becomes the
    // key for the expand loop.
    TRY_VOID(h.set_key(salt));
    TRY_VOID(h.mac({ikm}, prk.span()));
    TRY_VOID(h.set_key(prk.span()));
    std::size_t done = 0;
    // For 40 bytes, counter 1 gives 32 and counter 2 the remaining 8. At the full 8160 the counter
    // wraps to 0 only after block 255, when done has already ended the loop.
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
      ByteView previous = counter == 1 ? ByteView() : ByteView(block.span());
      TRY_VOID(h.mac({previous, info, ByteView(&counter, 1)}, block.span()));
      std::size_t n = std::min<std::size_t>(block.size(), out.size() - done);
      std::copy_n(block.data(), n, out.data() + done);
      done += n;
    }
    return {};
  }();
  // The steps run in a lambda so that a failure at any of them arrives here, where blocks already
  // copied to out are cleared.
  if (!derived) {
    OPENSSL_cleanse(out.data(), out.size());
    return err(CoreError::crypto("hkdf failed"));
  }
  return {};
}

CoreResult<void> pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::span<std::uint8_t> out) {
  return pbkdf2(sha256_md(), password, salt, iterations, out);
}
CoreResult<void> pbkdf2_hmac_sha512(ByteView password, ByteView salt, std::uint32_t iterations,
                                    std::span<std::uint8_t> out) {
  return pbkdf2(sha512_md(), password, salt, iterations, out);
}

// The secret bytes are copied but the key object is shared through its reference count. The
// acquire load makes an object built by another thread fully visible. Without an object to share,
// the copy makes one at first use.
template <KeyType T>
PrivateKey<T>::PrivateKey(const PrivateKey& o) noexcept : secret_(o.secret_.span()) {
  EVP_PKEY* obj = o.object_.load(std::memory_order_acquire);
  if (obj && EVP_PKEY_up_ref(obj) == 1) object_.store(obj, std::memory_order_relaxed);
}

// Exchanging with null hands over the reference, so that the source's destructor does not free it
// too; moving the secret wipes the source.
template <KeyType T>
PrivateKey<T>::PrivateKey(PrivateKey&& o) noexcept : secret_(std::move(o.secret_)) {
  object_.store(o.object_.exchange(nullptr), std::memory_order_relaxed);
}

template <KeyType T>
PrivateKey<T>& PrivateKey<T>::operator=(const PrivateKey& o) noexcept {
  if (this != &o) {
    PrivateKey tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

// Without the self test, release would wipe the very secret about to be moved.
template <KeyType T>
PrivateKey<T>& PrivateKey<T>::operator=(PrivateKey&& o) noexcept {
  if (this != &o) {
    release();
    secret_ = std::move(o.secret_);
    object_.store(o.object_.exchange(nullptr), std::memory_order_relaxed);
  }
  return *this;
}

// The old object has to go along with the old bytes, or signatures and agreements would go on
// using the previous key.
template <KeyType T>
PrivateKey<T>& PrivateKey<T>::operator=(const Key32& secret) noexcept {
  release();
  secret_ = SecretKey32(secret);
  return *this;
}

template <KeyType T>
PrivateKey<T> PrivateKey<T>::random() {
  return PrivateKey(random_secret<32>());
}

// Leaves 32 zero bytes and no object, the same state as a default-constructed key.
template <KeyType T>
void PrivateKey<T>::wipe() noexcept {
  release();
}

// The library's key frees its copy of the secret with clearing.
template <KeyType T>
void PrivateKey<T>::release() noexcept {
  // Only this key's reference is dropped: while copies share the object, the library's copy of the
  // secret lives until the last of them lets go. A second call frees null, which does nothing.
  secret_.wipe();
  EVP_PKEY_free(object_.exchange(nullptr));
}

// The pointer is borrowed: it belongs to this PrivateKey and must not be freed by the caller. A
// failed construction is not remembered, so the next call tries again.
template <KeyType T>
EVP_PKEY* PrivateKey<T>::object() const {
  EVP_PKEY* obj = object_.load(std::memory_order_acquire);
  if (obj) return obj;
  Pkey made = raw_private(pkey_type(T), secret_.span());
  if (!made) {
    ERR_clear_error();
    return nullptr;
  }
  // Threads that make it at once keep the first one stored.
  if (object_.compare_exchange_strong(obj, made.get(), std::memory_order_acq_rel))
    return made.release();
  // Reached when another thread stored first: the failed exchange has put that thread's pointer
  // into obj, and made frees the surplus object.
  return obj;
}

// The member definitions are in this source file, so other files can link only against the key
// types instantiated here.
template class PrivateKey<KeyType::x25519>;
template class PrivateKey<KeyType::ed25519>;

// The temporary key lives until the end of the full expression, so get() stays valid throughout
// the call.
CoreResult<Key32> ed25519_public_from_seed(Key32View seed) {
  return public_of(raw_private(EVP_PKEY_ED25519, seed).get(), "ed25519 key failed");
}
CoreResult<Key32> ed25519_public_from_seed(const Ed25519Key& seed) {
  return public_of(seed.object(), "ed25519 key failed");
}

CoreResult<Sig64> ed25519_sign(Key32View seed, ByteView message) {
  return sign_with(raw_private(EVP_PKEY_ED25519, seed).get(), message);
}
CoreResult<Sig64> ed25519_sign(const Ed25519Key& seed, ByteView message) {
  return sign_with(seed.object(), message);
}

bool ed25519_verify(Key32View public_key, ByteView message, Sig64View signature) {
  Pkey key = raw_public(EVP_PKEY_ED25519, public_key);
  MdCtx ctx(EVP_MD_CTX_new());
  bool ok = key && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr_of(message),
                             message.size()) == 1;
  // A rejected signature or key may leave entries in the error queue; they are dropped, as false
  // is the whole answer. Allocation failures also come back as false.
  ERR_clear_error();
  return ok;
}

CoreResult<Key32> x25519_public_from_secret(Key32View secret) {
  return public_of(raw_private(EVP_PKEY_X25519, secret).get(), "x25519 key failed");
}
CoreResult<Key32> x25519_public_from_secret(const X25519Key& secret) {
  return public_of(secret.object(), "x25519 key failed");
}

CoreResult<SecretKey32> x25519(Key32View secret, Key32View peer_public) {
  return agree_with(raw_private(EVP_PKEY_X25519, secret).get(), peer_public);
}
CoreResult<SecretKey32> x25519(const X25519Key& secret, Key32View peer_public) {
  return agree_with(secret.object(), peer_public);
}

// A nonce must not be used twice with the same key, or GCM loses its protection; choosing it is
// the caller's duty. The limit leaves room for the tag, so that the sealed length still fits the
// int range aes256gcm_open accepts.
CoreResult<Bytes> aes256gcm_seal(Key32View key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView associated_data, ByteView plaintext) {
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 16 ||
      associated_data.size() > static_cast<std::size_t>(INT32_MAX))
    return err(CoreError::crypto("aes-gcm: input too long"));
  // A context per call: with the cipher already fetched it costs what reusing one does, and
  // freeing it clears the key schedule, which a kept context would hold on to.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Ciphertext is as long as the plaintext, so 20 bytes become 36 with the tag.
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  int tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex2(ctx.get(), algorithms().aes256gcm, key.data(), nonce.data(),
                                       nullptr) == 1;
  // A null output marks the bytes as associated data: authenticated, not encrypted. They have to
  // go in before the plaintext.
  ok = ok && (associated_data.empty() ||
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                static_cast<int>(associated_data.size())) == 1);
  ok = ok && (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                     static_cast<int>(plaintext.size())) == 1);
  // GCM has no padding, so this writes nothing and the tag's place stays free. The tag can be
  // fetched only after this step.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &tail) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) return err(failure("aes-gcm seal failed"));
  return out;
}

CoreResult<Bytes> aes256gcm_open(Key32View key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView associated_data, ByteView sealed) {
  // Also keeps the subtraction below from wrapping. Exactly 16 bytes is valid and means an empty
  // plaintext.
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
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), algorithms().aes256gcm, key.data(), nonce.data(),
                                       nullptr) == 1;
  ok = ok && (associated_data.empty() ||
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                static_cast<int>(associated_data.size())) == 1);
  ok = ok && (body == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                                             static_cast<int>(body)) == 1);
  // The expected tag must be set before the final step, which does the comparison; until that
  // succeeds, out holds unverified bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &tail) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves this function.
    wipe(out);
    return err(failure("aes-gcm open failed"));
  }
  return out;
}

// Aborts instead of returning an error, so that no caller can go on with a buffer that was not
// filled.
void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (out.size() > static_cast<std::size_t>(INT32_MAX) ||
      RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    fatal("random source");
}

// The time may reveal whether the lengths match, but not where the contents differ. Two empty
// inputs are equal.
bool equal_ct(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(ptr_of(a), ptr_of(b), a.size()) == 0;
}

}  // namespace qv::crypto
