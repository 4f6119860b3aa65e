/*
 * Checks the password-sealed identity file in both directions. A fixed seed, salt and nonce make
 * sealing repeatable, so its output can be compared byte for byte with kGolden. That text is then
 * the starting point for altered files: one test edits the outer document through replaced,
 * another keeps the header but seals other payloads under the same key. Refused files must all
 * give the one wrong-password error, whichever check failed.
 */
#include "core/identity/identity_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"

namespace qv {
namespace {

constexpr const char* kPassword = "correct horse";
// Non-ASCII characters and quotes make the nickname pass through UTF-8 and JSON escaping inside
// the payload.
constexpr const char* kNickname = "\u5c0f\u660e \"x\"";
constexpr std::uint64_t kCreatedAt = 1700000000000;

// Gives the bytes 1 to 32, which PayloadContents spells out as hexadecimal text; the two must stay
// equal.
Key32 test_seed() {
  Key32 s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i + 1);
  return s;
}
// The bytes 0 to 15 appear in kGolden as Base64 and also go into the key, so changing them means
// computing the whole sealed text again.
std::array<std::uint8_t, 16> test_salt() {
  std::array<std::uint8_t, 16> s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}
std::array<std::uint8_t, 12> test_nonce() {
  std::array<std::uint8_t, 12> n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}

// The sealed file of test_seed(), computed independently from the documented format.
const std::string kGolden =
    "{\n"
    "  \"v\": 1,\n"
    "  \"kdf\": \"pbkdf2-hmac-sha256\",\n"
    "  \"kdf_rounds\": 200000,\n"
    "  \"salt\": \"AAECAwQFBgcICQoLDA0ODw==\",\n"
    "  \"nonce\": \"AAECAwQFBgcICQoL\",\n"
    "  \"ciphertext\": "
    "\"AhiYPFoIcRp37W9tREdWPfR10KMi3iNYAkN7G8Lhs1MuGUoGSLHKVqftv+NH1sYJCLX5eHjOqhrD7m6a1KrpsxsbrLsi"
    "1w+bdId24exo7mFIp+qJycRVuI+hXqWvXxqvM59VIoEvU0GPnexPi7L6tTMdyyNX/7G/6mHMlG90KOyCJHhw3ByZ684GZ7"
    "819vPFC/glWo6w\"\n"
    "}";

// Changes the first match only. A missing match is reported as a test failure, since the unchanged
// text would otherwise stand in for the altered one.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(IdentityFile, SealWritesTheDocumentedLayout) {
  auto text = seal_identity_file_with(test_seed(), kNickname, kCreatedAt, kPassword, test_salt(),
                                      test_nonce());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kGolden);
}

TEST(IdentityFile, FreshSealsDifferAndOpenWithTheirPassword) {
  auto a = seal_identity_file(test_seed(), "bo", 5, "pw-one-two");
  auto b = seal_identity_file(test_seed(), "bo", 5, "pw-one-two");
  ASSERT_TRUE(a.ok() && b.ok());
  auto fa = read_encrypted_identity_file(*a);
  auto fb = read_encrypted_identity_file(*b);
  ASSERT_TRUE(fa.ok() && fb.ok());
  // Sealing picks a new salt and nonce on each call. AES-GCM loses its protection when a nonce is
  // used twice with one key, so equal inputs must still give different files.
  EXPECT_NE(fa->salt, fb->salt);
  EXPECT_NE(fa->nonce, fb->nonce);
  EXPECT_NE(fa->ciphertext, fb->ciphertext);

  auto opened = open_identity_file(*a, "pw-one-two");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->seed.bytes(), test_seed());
  EXPECT_EQ(opened->nickname, "bo");
  EXPECT_EQ(opened->created_at, 5u);
}

// Every change of the outer document, with whether the right password still opens it.
TEST(IdentityFile, OuterDocumentChanges) {
  struct Case {
    const char* name;
    std::string text;
    std::string password;
    bool opens;
  };
  const std::string rounds = "\"kdf_rounds\": 200000";
  // Two numbers lie just past a width: 256 does not fit 8 bits and 4294967296 does not fit 32. The
  // short ciphertext case ends the string after AhiY, which is 3 bytes against a 16-byte tag, and
  // moves the rest into an extra member x so that the document stays valid JSON.
  const Case cases[] = {
      {"as sealed", kGolden, kPassword, true},
      {"white space around", " \n" + kGolden + "\n\t ", kPassword, true},
      {"extra member", replaced(kGolden, "\"v\": 1,", "\"v\": 1, \"comment\": \"hi\","), kPassword,
       true},
      {"wrong password", kGolden, "correct horsE", false},
      {"empty password", kGolden, "", false},
      {"v is 2", replaced(kGolden, "\"v\": 1", "\"v\": 2"), kPassword, false},
      {"v is 256", replaced(kGolden, "\"v\": 1", "\"v\": 256"), kPassword, false},
      {"v is a text", replaced(kGolden, "\"v\": 1", "\"v\": \"1\""), kPassword, false},
      {"other kdf", replaced(kGolden, "sha256\"", "sha512\""), kPassword, false},
      {"kdf_rounds changed", replaced(kGolden, rounds, "\"kdf_rounds\": 100000"), kPassword, false},
      {"kdf_rounds out of range", replaced(kGolden, rounds, "\"kdf_rounds\": 4294967296"),
       kPassword, false},
      {"15-byte salt", replaced(kGolden, "AAECAwQFBgcICQoLDA0ODw==", "AAECAwQFBgcICQoLDA0O"),
       kPassword, false},
      {"salt without padding", replaced(kGolden, "DA0ODw==", "DA0ODw"), kPassword, false},
      {"11-byte nonce", replaced(kGolden, "AAECAwQFBgcICQoL", "AAECAwQFBgcICQo="), kPassword,
       false},
      {"ciphertext shorter than the tag", replaced(kGolden, "AhiYPFoI", "AhiY\",\"x\":\"PFoI"),
       kPassword, false},
      {"ciphertext byte changed", replaced(kGolden, "AhiY", "BhiY"), kPassword, false},
      {"trailing text", kGolden + "x", kPassword, false},
      {"second document", kGolden + "{}", kPassword, false},
      {"member given twice", replaced(kGolden, "\"v\": 1,", "\"v\": 1, \"v\": 1,"), kPassword,
       false},
      {"missing nonce", replaced(kGolden, "\"nonce\": \"AAECAwQFBgcICQoL\",", ""), kPassword,
       false},
      {"truncated", kGolden.substr(0, kGolden.size() - 1), kPassword, false},
      {"not an object", "[1]", kPassword, false},
      {"empty", "", kPassword, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_identity_file(c.text, c.password);
    if (c.opens) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->seed.bytes(), test_seed());
      EXPECT_EQ(r->nickname, kNickname);
      EXPECT_EQ(r->created_at, kCreatedAt);
    } else {
      ASSERT_FALSE(r.ok());
      // Malformed JSON, a bad length and a failed tag look the same to the caller, so the error
      // does not tell which check refused the file.
      EXPECT_EQ(r.error(), CoreError::wrong_password());
      EXPECT_EQ(fmt_core_error(r.error()), "wrong password or corrupted identity file");
    }
  }
}

// Payloads sealed correctly under the right key, so that only their content decides.
TEST(IdentityFile, PayloadContents) {
  const std::string hex = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string payload;
    bool opens;
  };
  // The seed needs 64 digits, in either case: dropping two leaves 31 bytes, and dropping one
  // leaves an odd count. Unknown members are allowed here as in the outer document.
  const Case cases[] = {
      {"upper-case seed",
       "{\"v\":1,\"seed\":\"" + upper + "\",\"nickname\":\"n\",\"created_at\":3}", true},
      {"extra member",
       "{\"v\":1,\"note\":[1],\"seed\":\"" + hex + "\",\"nickname\":\"n\",\"created_at\":3}", true},
      {"62 digits",
       "{\"v\":1,\"seed\":\"" + hex.substr(2) + "\",\"nickname\":\"n\",\"created_at\":3}", false},
      {"odd digits",
       "{\"v\":1,\"seed\":\"" + hex.substr(1) + "\",\"nickname\":\"n\",\"created_at\":3}", false},
      {"not hex",
       "{\"v\":1,\"seed\":\"" + replaced(hex, "0a", "0g") +
           "\",\"nickname\":\"n\",\"created_at\":3}",
       false},
      {"payload v 2", "{\"v\":2,\"seed\":\"" + hex + "\",\"nickname\":\"n\",\"created_at\":3}",
       false},
      {"missing nickname", "{\"v\":1,\"seed\":\"" + hex + "\",\"created_at\":3}", false},
      {"negative created_at",
       "{\"v\":1,\"seed\":\"" + hex + "\",\"nickname\":\"n\",\"created_at\":-3}", false},
      {"trailing text", "{\"v\":1,\"seed\":\"" + hex + "\",\"nickname\":\"n\",\"created_at\":3} x",
       false},
  };
  // Password, salt and rounds must be those of kGolden, whose header is reused below. The key is
  // the same for all cases, so this slow derivation runs once, before the loop.
  SecretKey32 key;
  ASSERT_TRUE(
      crypto::pbkdf2_hmac_sha256(crypto::view_of(kPassword), test_salt(), 200000, key.span()).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The additional data joins version, KDF name and rounds with colons. It must match what
    // opening uses for this header, or the tag would fail and even the valid payloads would be
    // refused.
    auto sealed =
        crypto::aes256gcm_seal(key, test_nonce(), crypto::view_of("1:pbkdf2-hmac-sha256:200000"),
                               crypto::view_of(c.payload));
    ASSERT_TRUE(sealed.ok());
    // Keeps the header members up to the nonce and swaps everything from the ciphertext to the
    // end, closing brace included.
    std::string text = replaced(kGolden, kGolden.substr(kGolden.find("\"ciphertext\"")),
                                "\"ciphertext\": \"" + base64_encode(*sealed) + "\"\n}");
    auto r = open_identity_file(text, kPassword);
    if (c.opens) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->seed.bytes(), test_seed());
      EXPECT_EQ(r->nickname, "n");
      EXPECT_EQ(r->created_at, 3u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), CoreError::wrong_password());
    }
  }
}

}  // namespace
}  // namespace qv
