/*
 * Checks that a seed yields the same identity keys each time and that the values built on them
 * keep their exact form. Known values fix the derivations, the X3DH output, the fingerprints and
 * the safety code. Other tests check relations, such as both sides of an agreement meeting, or spk
 * and opk keys staying apart. Seeds come from a mnemonic or from fixed bytes and go through
 * identity_from_seed, whose public keys feed the agreement and signature checks.
 */
#include "core/identity/keys.hpp"

#include <gtest/gtest.h>

#include "core/hex_util.hpp"

#include <string>

namespace qv {
namespace {

using test::unhex;
using test::bytes_of;


// Twelve words with a valid checksum, which the last word carries.
constexpr const char* kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// Expected values computed independently from the published derivation rules.
TEST(IdentityKeys, DerivationsFromMnemonicMatchKnownValues) {
  auto seed = seed_from_mnemonic(kAbandon);
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(bytes_of(seed->span()),
            unhex("55de70916a3b2dbe1c366fc05f54c05f0da2c807234e8207125a2a0b6849773a"));

  auto id = identity_from_seed(*seed);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(bytes_of(id->ik()),
            unhex("edfe5f9ada9a74bc9d557c5d00e2c850dd021f0ee457a9ac443204db4e42d832"));
  EXPECT_EQ(bytes_of(id->ikdh()),
            unhex("0d2787d831ccc4bcadda572a5135aa5a618a11243c79b1bd6c668c32585b7b73"));
  EXPECT_EQ(short_key_code(id->ik()), "GINM-76CF");
  EXPECT_EQ(bytes_of(spk_public_for_epoch(*seed, 7)),
            unhex("576ac77ef392bf97b8e54cb10902abcba270c3b36f006bac0de046dd3c608e32"));
  EXPECT_EQ(bytes_of(opk_public_for_index(*seed, 1000)),
            unhex("57b82f5e6936220e71853bf34f0942a12691251f4f18d1d116b0b32b3cc67247"));
  EXPECT_TRUE(id->seed == *seed);
  // The Ed25519 secret is the seed itself, not a key derived from it.
  EXPECT_TRUE(id->signing_key.secret == *seed);
}

TEST(IdentityKeys, DerivationsAreDeterministicAndSeparated) {
  Key32 seed{};
  seed[0] = 42;
  auto a = identity_from_seed(seed);
  auto b = identity_from_seed(seed);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->ik(), b->ik());
  EXPECT_EQ(a->ikdh(), b->ikdh());
  EXPECT_EQ(signing_key_from_seed(seed).public_key, a->ik());

  EXPECT_EQ(spk_public_for_epoch(seed, 0), spk_public_for_epoch(seed, 0));
  EXPECT_NE(spk_public_for_epoch(seed, 0), spk_public_for_epoch(seed, 1));
  // Both calls get the same number 7, so only a separate derivation for each kind keeps the keys
  // apart.
  EXPECT_NE(opk_public_for_index(seed, 7), spk_public_for_epoch(seed, 7));
  EXPECT_EQ(opk_public_for_index(seed, 7), x25519_public_of(opk_secret_for_index(seed, 7)));
  EXPECT_EQ(spk_public_for_epoch(seed, 3), x25519_public_of(spk_secret_for_epoch(seed, 3)));
}

TEST(IdentityKeys, AgreementsMeetFromBothSides) {
  Key32 seed{};
  seed[31] = 7;
  auto peer = identity_from_seed(Key32{1});
  ASSERT_TRUE(peer.ok());
  // Each side joins its own secret with the other's public key, and X25519 gives both the same
  // result. Seed and epoch must match in the two calls, or the secrets would differ.
  SecretKey32 mine = spk_agree(seed, 9, peer->ikdh());
  SecretKey32 theirs = x25519_agree(peer->x25519_secret, spk_public_for_epoch(seed, 9));
  EXPECT_TRUE(mine == theirs);
  // No test on the output: a low-order peer key gives zeros rather than an error.
  EXPECT_TRUE(x25519_agree(peer->x25519_secret, Key32{}) == SecretKey32());
}

TEST(IdentityKeys, X3dhOutputMatchesKnownValues) {
  Key32 dh[4];
  for (std::uint8_t i = 0; i < 4; ++i) dh[i].fill(static_cast<std::uint8_t>(i + 1));
  SecretKey64 three = x3dh_kdf(dh[0], dh[1], dh[2]);
  SecretKey64 four = x3dh_kdf(dh[0], dh[1], dh[2], dh[3]);
  EXPECT_EQ(bytes_of(three.span()),
            unhex("a9ceca05ee2d2ec6717eab726058b60e46288f5b660c78ef6346ae58a0a13a1c4146729a4c3183f3"
                  "0ca8c53162740fad3a04e5f58341c102d8e7cb8883615023"));
  EXPECT_EQ(bytes_of(four.span()),
            unhex("32ce5f3300313fa88875172c3acf332ace9dda8e51f346b1778dc1888bfa8a2d0fa199087bed35d5"
                  "712673a677ef5df1a6844b4fceac402f72e66456528b64e5"));

  // The two 32-byte keys are joined in argument order, so byte 0 is 1 and byte 63 is 2. The 64
  // secret bytes then follow them in the SAS material, 128 in all, the size that the safety code
  // test passes in.
  Bytes ad = session_ad(dh[0], dh[1]);
  ASSERT_EQ(ad.size(), 64u);
  EXPECT_EQ(ad[0], 1);
  EXPECT_EQ(ad[63], 2);
  Bytes m = sas_material_of(ad, four.span());
  ASSERT_EQ(m.size(), 128u);
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 64), ad);
  EXPECT_EQ(Bytes(m.begin() + 64, m.end()), bytes_of(four.span()));
}

TEST(IdentityKeys, PrintableForms) {
  Key32 zero{};
  EXPECT_EQ(short_key_code(zero), "MZUH-VLPY");
  EXPECT_EQ(key_fingerprint_hex(zero),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  Key32 key{};
  key[3] = 0xfe;
  // The node form is the first 16 of the 64 fingerprint digits.
  EXPECT_EQ(node_fingerprint(key), key_fingerprint_hex(key).substr(0, 16));
  EXPECT_EQ(node_fingerprint(zero), "66687aadf862bd77");
}

TEST(IdentityKeys, SafetyCode) {
  auto code = safety_code(Bytes(128, 0));
  EXPECT_EQ(code[0], "\U0001F98A");
  EXPECT_EQ(code[1], "\U0001F422");
  EXPECT_EQ(code[2], "\U0001F981");
  EXPECT_EQ(code[3], "\U0001F525");
  EXPECT_EQ(code[0], SAS_SYMBOLS[24]);
  // Each symbol is one scalar value: a single UTF-8 sequence, no variation selector.
  for (std::string_view s : SAS_SYMBOLS) {
    SCOPED_TRACE(std::string(s));
    unsigned char lead = static_cast<unsigned char>(s[0]);
    // The lead byte gives the length of the UTF-8 sequence. U+26C5 starts with 0xe2 and takes 3
    // bytes; a variation selector after it would add 3 more, and a size of 6 fails.
    std::size_t len = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    EXPECT_EQ(s.size(), len);
  }
  EXPECT_EQ(SAS_SYMBOLS[13], "\u26C5");
  EXPECT_EQ(SAS_SYMBOLS[15], "\u2B50");
}

TEST(IdentityKeys, CheckAccountId) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  // The shape is checked before the characters: a leading space makes ten characters and gives the
  // shape error, while a trailing space within nine gives the charset error. The digits 2 and 7
  // pass, but 1 and lower-case letters do not.
  const Case cases[] = {
      {"MZUH-VLPY", nullptr},
      {"AAAA-2777", nullptr},
      {"mzuh-vlpy", "bad account_id charset: mzuh-vlpy"},
      {"MZUH-VLP1", "bad account_id charset: MZUH-VLP1"},
      {"MZUH-VLP ", "bad account_id charset: MZUH-VLP "},
      {"MZUHVLPY", "bad account_id: MZUHVLPY"},
      {"MZU-HVLPY", "bad account_id: MZU-HVLPY"},
      {"MZUH-VLPY-", "bad account_id: MZUH-VLPY-"},
      {" MZUH-VLPY", "bad account_id:  MZUH-VLPY"},
      {"", "bad account_id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_account_id(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::format(c.error));
  }
}

TEST(IdentityKeys, SignaturesAndRelease) {
  auto id = identity_from_seed(Key32{9});
  ASSERT_TRUE(id.ok());
  Bytes msg = to_bytes("auth challenge");
  Sig64 sig = id->signing_key.sign(msg);
  EXPECT_TRUE(crypto::ed25519_verify(id->ik(), msg, sig));

  // Signing has to come first, because this call wipes the seed and both secret keys in place.
  // They are compared with a default SecretKey32, which is all zeros.
  zeroize_identity(*id);
  EXPECT_TRUE(id->seed == SecretKey32());
  EXPECT_TRUE(id->signing_key.secret == SecretKey32());
  EXPECT_TRUE(id->x25519_secret == SecretKey32());
}

TEST(IdentityKeys, SeedFromMnemonicRefusesInvalidMnemonic) {
  auto r = seed_from_mnemonic("abandon abandon abandon");
  ASSERT_FALSE(r.ok());
  // Only the kind is compared, so the message text is not fixed here.
  EXPECT_EQ(r.error().kind, CoreErrorKind::Mnemonic);
}

}  // namespace
}  // namespace qv
