/*
 * Runs the mnemonic functions against published vectors: entropy to words, the words through the
 * parser, and words plus passphrase to seed. The vector table is shared, and later tests take
 * single rows from it by index. The remaining tests cover the word list, white space and error
 * texts in parsing, random generation, and input that has to be refused.
 */
#include "core/identity/bip39.hpp"

#include <gtest/gtest.h>

#include "core/hex_util.hpp"

#include <algorithm>
#include <string>

namespace qv::bip39 {
namespace {

using test::unhex;


// The published English vectors (passphrase "TREZOR").
struct Vector {
  // Entropy and seed are hex. One checksum bit is added per 32 bits of entropy and a word carries
  // 11 bits, so 16 bytes give (128 + 4) / 11 = 12 words, 24 bytes give 18 and 32 bytes give 24.
  const char* entropy;
  const char* mnemonic;
  const char* seed;
};
// Rows 0 and 1 are used by index in other tests, so new rows belong at the end.
const Vector kVectors[] = {
    {"00000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "about",
     "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2c"
     "f141630c7a3c4ab7c81b2f001698e7463b04"},
    {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     "legal winner thank year wave sausage worth useful legal winner thank yellow",
     "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1"
     "069be3a3a5bd381ee6260e8d9739fce1f607"},
    {"80808080808080808080808080808080",
     "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
     "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a"
     "0358d18d69fe4f985ec81778c1b370b652a8"},
    {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
     "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b"
     "11c61dee327651a14c34e18231052e48c069"},
    {"9e885d952ad362caeb4efe34a8e91bd2",
     "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
     "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6"
     "a8595ad213d4c9c9f9aca3fb217069a41028"},
    {"ffffffffffffffffffffffffffffffffffffffffffffffff",
     "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo when",
     "0cd6e5d827bb62eb8fc1e262254223817fd068a74b5b449cc2f667c3f1f985a76379b43348d952e2265b4cd12909"
     "0758b3e3c2c49103b5051aac2eaeb890a528"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
     "abandon art",
     "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561"
     "a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
};

TEST(Bip39, PublishedEnglishVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.mnemonic);
    auto words = mnemonic_from_entropy(unhex(v.entropy));
    ASSERT_TRUE(words.ok());
    EXPECT_EQ(words->str(), v.mnemonic);
    auto parsed = parse_mnemonic(v.mnemonic);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->str(), v.mnemonic);
    auto seed = seed_of(v.mnemonic, "TREZOR");
    ASSERT_TRUE(seed.ok());
    EXPECT_EQ(Bytes(seed->bytes().begin(), seed->bytes().end()), unhex(v.seed));
  }
}

TEST(Bip39, WordListIsTheSortedEnglishList) {
  const auto& words = english_words();
  EXPECT_EQ(words.front(), "abandon");
  // Word indexes are 11 bits wide, so 1024 is the middle of 2048 entries. In the 8080... vector
  // the first 11 bits are 10000000100, or 1028, which is "letter", four places after "length".
  EXPECT_EQ(words[1024], "length");
  EXPECT_EQ(words.back(), "zoo");
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
}

TEST(Bip39, ParseNormalisesWhiteSpaceAndRefusesBadMnemonics) {
  // Tabs, newlines and outer blanks count as separators, and str() has to give back the spelling
  // with single spaces.
  auto spaced = parse_mnemonic(
      "  legal winner\tthank year wave sausage worth useful legal winner thank\nyellow ");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->str(), kVectors[1].mnemonic);

  struct Case {
    const char* text;
    const char* error;
  };
  // "abandon" is index 0, so twelve of them carry checksum bits of 0, but 16 zero bytes need 3.
  // That is why the valid phrase ends in "about", index 3. Word positions in the messages count
  // from 1, and capitals are not folded to lower case.
  const Case cases[] = {
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       "invalid checksum"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "mnemonic has 11 words; expected 12, 15, 18, 21 or 24"},
      {"", "mnemonic has 0 words; expected 12, 15, 18, 21 or 24"},
      {"abandon abandon abandonx abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "word 3 is not in the English word list"},
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       "word 1 is not in the English word list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_mnemonic(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CoreError::mnemonic(c.error));
  }
}

TEST(Bip39, GeneratedMnemonicsAreFreshTwelveWordOnes) {
  SecretText a = generate_mnemonic();
  SecretText b = generate_mnemonic();
  EXPECT_NE(a.str(), b.str());
  // Eleven separators mean twelve words; the parse below also proves that the checksum fits.
  EXPECT_EQ(std::count(a.str().begin(), a.str().end(), ' '), 11);
  EXPECT_TRUE(parse_mnemonic(a.view()).ok());
}

TEST(Bip39, NonAsciiTextIsRefusedRatherThanLeftUnnormalised) {
  EXPECT_TRUE(seed_of(kVectors[0].mnemonic, "").ok());
  // BIP39 hashes the passphrase in NFKD form, where this letter becomes a plain e plus a combining
  // accent. Using the composed bytes as they are would silently yield a different seed, so an
  // error is expected.
  auto r = seed_of(kVectors[0].mnemonic, "caf\u00e9");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CoreErrorKind::Mnemonic);
  // 15 bytes are 120 bits, while BIP39 entropy runs from 128 to 256 bits in steps of 32.
  EXPECT_FALSE(mnemonic_from_entropy(Bytes(15, 0)).ok());
}

}  // namespace
}  // namespace qv::bip39
