/*
 * Checks the sealing of bytes under a key derived from a seed, and the choice of the data folder
 * from environment variables. The sealing tests seal, sometimes alter the result, then open it and
 * compare the bytes or the error text. The folder test changes variables of the whole process, so
 * a guard saves them first and restores them at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "app/platform/data_dir.hpp"
#include "app/store/seal.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::db {
namespace {

using qv::testing::seed_of;

const std::string kTampered = "decrypt failed (wrong key or tampered)";

TEST(Seal, RoundTripsWithFreshNonces) {
  auto key = derive_db_key(seed_of(1));
  for (std::size_t n : {0u, 1u, 1000u}) {
    SCOPED_TRACE(n);
    Bytes plain(n, 0x5a);
    auto a = seal_bytes(key.span(), plain), b = seal_bytes(key.span(), plain);
    ASSERT_TRUE(a && b);
    // The overhead is 28 bytes, a 12-byte nonce in front and a 16-byte tag behind, so even an
    // empty text seals to 28.
    EXPECT_EQ(a->size(), n + 28);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(open_sealed(key.span(), *a).value(), plain);
    EXPECT_EQ(open_sealed(key.span(), *b).value(), plain);
  }
}

TEST(Seal, DerivedKeyIsStablePerSeed) {
  auto a = derive_db_key(seed_of(1)), again = derive_db_key(seed_of(1)),
       other = derive_db_key(seed_of(2));
  EXPECT_TRUE(a == again);
  EXPECT_FALSE(a == other);
}

TEST(Seal, RefusesBadInput) {
  auto key = derive_db_key(seed_of(1));
  auto other = derive_db_key(seed_of(2));
  Bytes good = seal_bytes(key.span(), to_bytes("hello")).value();
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 1;
    return b;
  };
  // Up to 12 bytes there is nothing beyond the nonce and the blob counts as corrupt; from 13 on
  // the decryption itself fails, also at 27, one short of the smallest sealed blob.
  struct Case {
    const char* name;
    Bytes sealed;
    const Key32* key;
    std::string error;
  } cases[] = {
      {"empty", {}, &key.bytes(), "corrupt blob"},
      {"12 bytes", Bytes(12, 0), &key.bytes(), "corrupt blob"},
      {"13 bytes", Bytes(13, 0), &key.bytes(), kTampered},
      {"27 bytes", Bytes(27, 0), &key.bytes(), kTampered},
      {"nonce changed", flipped(0), &key.bytes(), kTampered},
      {"ciphertext changed", flipped(12), &key.bytes(), kTampered},
      {"tag changed", flipped(good.size() - 1), &key.bytes(), kTampered},
      {"other key", good, &other.bytes(), kTampered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_sealed(*c.key, c.sealed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Restores the variables a case changed.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<const char*> names) {
    for (auto* n : names) {
      const char* v = getenv(n);
      // nullopt marks a variable that was not set, as distinct from one set to an empty text, so
      // the destructor knows whether to unset or to restore.
      saved_.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) v ? (void)setenv(n, v->c_str(), 1) : (void)unsetenv(n);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(DataDir, FollowsTheEnvironment) {
  EnvGuard guard{"APPDATA", "XDG_DATA_HOME", "HOME"};
  // An APPDATA that is set but empty still wins and gives a relative path; one that is not valid
  // UTF-8 is passed over for XDG_DATA_HOME.
  struct Case {
    const char *appdata, *xdg, *home;
    std::string expected;
  } cases[] = {
      {"/a", "/x", "/h", "/a/quorvel"},
      {"", "/x", "/h", "quorvel"},
      {"\xff\xfe", "/x", "/h", "/x/quorvel"},
      {nullptr, "/x", "/h", "/x/quorvel"},
      {nullptr, nullptr, "/h", "/h/.local/share/quorvel"},
      {nullptr, nullptr, nullptr, "./quorvel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // All three are set or unset in each round, so nothing is left from the case before.
    c.appdata ? setenv("APPDATA", c.appdata, 1) : unsetenv("APPDATA");
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(platform::app_data_dir().string(), c.expected);
  }
}

}  // namespace
}  // namespace qv::db
