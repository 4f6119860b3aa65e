/*
 * Compares the hash, MAC, key derivation, signature, key exchange and AEAD functions with
 * published vectors, then checks how the key types behave. The vector tests also change single
 * inputs to see that verification and opening fail. The later tests are about state: secrets that
 * read as zeros once moved from or wiped, key objects that outlive the holder they were copied
 * from, and HMAC contexts kept per thread. The last test runs shared keys and kept contexts on
 * several threads at once and compares the results with values computed beforehand.
 */
#include "core/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include "core/hex_util.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qv::crypto {
namespace {

using test::unhex;
using test::unhex_array;
using test::bytes_of;


TEST(Crypto, HashesAndHmacMatchPublishedVectors) {
  EXPECT_EQ(bytes_of(sha256(view_of("abc"))),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(bytes_of(sha512(view_of("abc"))),
            unhex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a8"
                  "36ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
  // RFC 4231 test case 2.
  auto mac = hmac_sha256(view_of("Jefe"), view_of("what do ya want for nothing?"));
  // The result has to be checked before it is dereferenced on the next line, and ASSERT leaves the
  // test at once if there is none.
  ASSERT_TRUE(mac.ok());
  EXPECT_EQ(bytes_of(*mac),
            unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(Crypto, HkdfMatchesRfc5869) {
  struct Case {
    const char* name;
    std::string salt, info, okm;
  };
  const Case cases[] = {
      {"case 1", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 3, empty salt and info", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both RFC cases share this input key material of 22 bytes; only salt and info differ.
  Bytes ikm(22, 0x0b);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output size is taken from the span passed in. 42 bytes exceed one SHA-256 block of 32,
    // so the expand step has to run twice and use 10 bytes of the second block.
    Bytes salt = unhex(c.salt), info = unhex(c.info), out(42);
    ASSERT_TRUE(hkdf_sha256(salt, ikm, info, out).ok());
    EXPECT_EQ(out, unhex(c.okm));
  }
}

TEST(Crypto, Pbkdf2Sha256MatchesRfc7914) {
  // 64 bytes take two SHA-256 blocks, so the block counter is covered as well as the first block.
  Bytes out(64);
  ASSERT_TRUE(pbkdf2_hmac_sha256(view_of("passwd"), view_of("salt"), 1, out).ok());
  EXPECT_EQ(out, unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf1"
                       "79b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  // An iteration count of zero has to be an error, not an output left as it was.
  EXPECT_FALSE(pbkdf2_hmac_sha256(view_of("p"), view_of("s"), 0, out).ok());
}

TEST(Crypto, Ed25519MatchesRfc8032Test1) {
  auto seed = unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = ed25519_public_from_seed(seed);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(bytes_of(*pub),
            unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // The RFC's first test signs the empty message, so the empty view is a real input here.
  auto sig = ed25519_sign(seed, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(bytes_of(*sig),
            unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33b"
                  "acc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
  EXPECT_TRUE(ed25519_verify(*pub, {}, *sig));

  // Signature, message and key are changed one at a time, so each of the three is shown to matter.
  // The message variant is a single zero byte, which must not count as equal to the empty message.
  Sig64 bad_sig = *sig;
  bad_sig[0] ^= 1;
  Key32 other = *pub;
  other[5] ^= 1;
  Bytes one_byte = {0};
  EXPECT_FALSE(ed25519_verify(*pub, {}, bad_sig));
  EXPECT_FALSE(ed25519_verify(*pub, one_byte, *sig));
  EXPECT_FALSE(ed25519_verify(other, {}, *sig));
}

TEST(Crypto, X25519MatchesRfc7748) {
  // Section 5.2, first vector: the raw function.
  auto out =
      x25519(unhex_array<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
             unhex_array<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  // The scalar in this vector is not clamped: its first byte a5 has low bits set, which X25519
  // clears to a0. The function therefore has to clamp by itself to reach the expected result.
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(bytes_of(out->bytes()),
            unhex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"));

  // Section 6.1: both sides of the exchange.
  auto alice = unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public_from_secret(alice);
  auto bob_pub = x25519_public_from_secret(bob);
  ASSERT_TRUE(alice_pub.ok() && bob_pub.ok());
  EXPECT_EQ(bytes_of(*alice_pub),
            unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bytes_of(*bob_pub),
            unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  // Each side combines its own secret with the other's public key, and both must arrive at the
  // same shared bytes.
  auto k1 = x25519(alice, *bob_pub);
  auto k2 = x25519(bob, *alice_pub);
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(bytes_of(k1->bytes()),
            unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
  EXPECT_TRUE(*k1 == *k2);
}

TEST(Crypto, X25519WithLowOrderPointGivesZeros) {
  auto secret = unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  // A clamped scalar is a multiple of 8, and these points have an order that divides 8, so the
  // product is the neutral element, encoded as zeros. The call is expected to report success with
  // 32 zero bytes, so a caller has to look at the value to notice this case.
  const char* low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const char* point : low_order) {
    SCOPED_TRACE(point);
    auto out = x25519(secret, unhex_array<32>(point));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(bytes_of(out->bytes()), Bytes(32, 0));
  }
}

TEST(Crypto, AesGcmMatchesPublishedVectorsAndRefusesTampering) {
  // Published GCM test case 16 (256-bit key, with associated data).
  auto key = unhex_array<32>("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto nonce = unhex_array<12>("cafebabefacedbaddecaf888");
  Bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
      "a6b525b16aedf5aa0de657ba637b39");
  Bytes ad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes expected = unhex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
      "828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  // The sealed form is the ciphertext followed by the 16-byte tag: 60 bytes of plaintext give 76.
  // The expected hex above is split the same way, with the tag on its last line.
  auto sealed = aes256gcm_seal(key, nonce, ad, plain);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, expected);
  auto opened = aes256gcm_open(key, nonce, ad, expected);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plain);

  struct Case {
    const char* name;
    std::size_t flip_at;  // byte of the sealed text to change; npos: change nothing there
    bool change_ad, change_key;
    std::size_t truncate_to;
  };
  // Marks a change that a row does not make; 0 would not do, since it is a valid index and length.
  const std::size_t none = std::string::npos;
  const Case cases[] = {
      {"ciphertext byte", 3, false, false, none},
      {"tag byte", expected.size() - 1, false, false, none},
      {"associated data", none, true, false, none},
      {"key", none, false, true, none},
      {"shorter than the tag", none, false, false, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row keep one row's change from reaching the next.
    Bytes s = expected, a = ad;
    auto k = key;
    if (c.flip_at != none) s[c.flip_at] ^= 0x80;
    // The associated data is not part of the sealed text but is covered by the tag, so one extra
    // zero byte has to make opening fail.
    if (c.change_ad) a.push_back(0);
    if (c.change_key) k[0] ^= 1;
    // 15 bytes cannot hold a tag, so the length has to be checked before 16 is subtracted from it.
    if (c.truncate_to != none) s.resize(c.truncate_to);
    auto r = aes256gcm_open(k, nonce, a, s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, CoreErrorKind::Crypto);
  }

  // Test case 13: empty plaintext, no associated data: the tag alone.
  Key32 zero_key{};
  Nonce12 zero_nonce{};
  auto tag_only = aes256gcm_seal(zero_key, zero_nonce, {}, {});
  ASSERT_TRUE(tag_only.ok());
  EXPECT_EQ(*tag_only, unhex("530f8afbc74536b9a963b4f1c4cb738b"));
  // Opening a bare tag succeeds with an empty result, which differs from a failed opening.
  auto empty = aes256gcm_open(zero_key, zero_nonce, {}, *tag_only);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(Crypto, SecretIsWipedWhenMovedFromAndCopiedOnlyOnRequest) {
  SecretKey32 a = random_secret<32>();
  // The duplicate is taken before the move, so that there is something to compare with once the
  // first holder is empty.
  SecretKey32 b = a.copy();
  EXPECT_TRUE(a == b);
  SecretKey32 c = std::move(a);
  EXPECT_TRUE(c == b);
  // Reading the moved-from secret is intended: it has to hold zeros, not a leftover copy of the
  // key.
  EXPECT_EQ(bytes_of(a.bytes()), Bytes(32, 0));
  EXPECT_FALSE(random_array<32>() == random_array<32>());
}

// A key object serves copies and moves of itself, and wiping one holder leaves the others.
TEST(Crypto, PrivateKeyCopiesAndMovesKeepWorkingWhenAHolderIsWiped) {
  auto alice = unhex_array<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  auto bob_pub =
      unhex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Bytes shared = unhex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const Bytes alice_pub = unhex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Runs both uses of a key, deriving its public half and the exchange, against known answers. A
  // holder whose bytes and library object disagree would fail one of them.
  auto works = [&](const X25519Key& k) {
    auto pub = x25519_public_from_secret(k);
    auto out = x25519(k, bob_pub);
    return pub.ok() && out.ok() && bytes_of(*pub) == alice_pub && bytes_of(out->bytes()) == shared;
  };

  X25519Key original(alice);
  ASSERT_TRUE(works(original));  // its library object now exists
  X25519Key copied = original;
  X25519Key copied_again = original.copy();
  // Wiping has to clear this holder's bytes without ending the library object that the copies may
  // still rely on.
  original.wipe();
  EXPECT_EQ(bytes_of(original.bytes()), Bytes(32, 0));
  EXPECT_TRUE(works(copied));
  X25519Key moved = std::move(copied);
  // Moving from a key leaves zeros behind, just as wiping does.
  EXPECT_EQ(bytes_of(copied.bytes()), Bytes(32, 0));
  EXPECT_TRUE(works(moved));
  EXPECT_TRUE(moved == copied_again);

  // New bytes replace the object too.
  X25519Key other = X25519Key::random();
  // Using the random key first makes its library object exist, so the assignment below has
  // something old to replace. If that object survived, the key would still answer with the random
  // key's public half.
  ASSERT_TRUE(x25519_public_from_secret(other).ok());
  other = alice;
  EXPECT_TRUE(works(other));
  copied_again = X25519Key::random();
  // The same check the other way round: after a random key is assigned, the old known answers must
  // no longer come out.
  EXPECT_FALSE(works(copied_again));

  auto seed = unhex_array<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Ed25519Key signing(seed);
  Ed25519Key signing_copy = signing;
  // Neither signing key has been used yet at this point, so the copy has to work from what it took
  // over when it was made.
  signing.wipe();
  auto pub = ed25519_public_from_seed(signing_copy);
  auto sig = ed25519_sign(signing_copy, {});
  ASSERT_TRUE(pub.ok() && sig.ok());
  EXPECT_EQ(bytes_of(*pub),
            unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
  // Ed25519 signatures are deterministic, so the copied key and the bare seed have to give
  // identical bytes.
  EXPECT_EQ(*sig, *ed25519_sign(seed, {}));
}

// An HMAC under way keeps its key while another is made on the same thread, and the thread's
// kept context gives right results after both.
TEST(Crypto, NestedHmacOnOneThreadKeepsEachKey) {
  const Bytes data = bytes_of(view_of("what do ya want for nothing?"));
  const Bytes jefe = unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  Digest32 outer_mac{};
  {
    // The order matters here: the outer key is set first, and the one-shot HMAC and the HKDF both
    // run before the outer MAC is taken. If they shared its context, the outer result would come
    // out under the wrong key.
    Hmac outer;
    ASSERT_TRUE(outer.set_key(view_of("Jefe")).ok());
    auto inner = hmac_sha256(view_of("other key"), data);
    Bytes okm(42);
    ASSERT_TRUE(hkdf_sha256({}, view_of("ikm"), {}, okm).ok());
    ASSERT_TRUE(inner.ok());
    // The pieces are hashed one after the other as if joined, so a split after 4 bytes must give
    // the same MAC as the whole text.
    ASSERT_TRUE(outer.mac({ByteView(data).first(4), ByteView(data).subspan(4)}, outer_mac).ok());
    EXPECT_NE(bytes_of(*inner), jefe);
  }
  // Checked after the outer Hmac has gone out of scope; the line below then runs a new one-shot
  // HMAC on the same thread.
  EXPECT_EQ(bytes_of(outer_mac), jefe);
  EXPECT_EQ(bytes_of(*hmac_sha256(view_of("Jefe"), data)), jefe);
}

// Shared key objects, made by whichever thread comes first, and each thread's kept contexts.
TEST(Crypto, KeyObjectsAndKeptContextsServeManyThreads) {
  const X25519Key secret = X25519Key::random();
  const Ed25519Key seed = Ed25519Key::random();
  const Key32 peer = *x25519_public_from_secret(X25519Key::random());
  // The expected values are computed from the bare bytes and not from the two key objects, so the
  // threads are the first to use secret and seed themselves.
  const SecretKey32 expected_shared = *x25519(secret.bytes(), peer);
  const Key32 expected_ik = *ed25519_public_from_seed(seed.bytes());
  const Key32 gcm_key{};
  const Nonce12 nonce{};
  const Bytes plain(100, 7);
  const Bytes expected_sealed = *aes256gcm_seal(gcm_key, nonce, {}, plain);
  Bytes expected_okm(64);
  ASSERT_TRUE(hkdf_sha256(view_of("salt"), peer, view_of("info"), expected_okm).ok());

  // Touches the shared inputs only by reading them and keeps its outputs local, so the threads can
  // run the one closure together.
  auto one_round = [&] {
    auto shared = x25519(secret, peer);
    auto ik = ed25519_public_from_seed(seed);
    auto sig = ed25519_sign(seed, plain);
    Bytes okm(64);
    bool derived = hkdf_sha256(view_of("salt"), peer, view_of("info"), okm).ok();
    auto sealed = aes256gcm_seal(gcm_key, nonce, {}, plain);
    auto opened = aes256gcm_open(gcm_key, nonce, {}, expected_sealed);
    return shared.ok() && *shared == expected_shared && ik.ok() && *ik == expected_ik && sig.ok() &&
           ed25519_verify(expected_ik, plain, *sig) && derived && okm == expected_okm &&
           sealed.ok() && *sealed == expected_sealed && opened.ok() && *opened == plain;
  };
  // The workers only count failed rounds, 80 in all from 4 threads of 20. The single expectation
  // follows once they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (!one_round()) wrong.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qv::crypto
