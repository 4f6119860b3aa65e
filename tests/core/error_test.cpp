/*
 * Pins the display and debug texts of CoreError and the early return done by TRY. A table builds
 * errors through the factory functions and compares both renderings exactly, so a change of
 * wording or quoting fails here. half and quarter form a two-step chain in which an error from
 * either step must reach the caller.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(CoreError, DisplayTexts) {
  struct Case {
    CoreError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CoreError::crypto("bad key"), "crypto operation failed: bad key", "Crypto(\"bad key\")"},
      {CoreError::serde(JsonError::at("trailing characters", 1, 5)),
       "serialization failed: trailing characters at line 1 column 5",
       "Serde(Error(\"trailing characters\", line: 1, column: 5))"},
      {CoreError::serde(JsonError::msg("expected 32 bytes")),
       "serialization failed: expected 32 bytes", "Serde(Error(\"expected 32 bytes\"))"},
      {CoreError::mnemonic("invalid checksum"), "invalid mnemonic: invalid checksum",
       "Mnemonic(\"invalid checksum\")"},
      {CoreError::wrong_password(), "wrong password or corrupted identity file", "WrongPassword"},
      {CoreError::format("mid is not a valid UUID"), "invalid format: mid is not a valid UUID",
       "Format(\"mid is not a valid UUID\")"},
      {CoreError::unsupported_version(2), "unsupported protocol version: 2",
       "UnsupportedVersion(2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_core_error(c.error), c.display);
    EXPECT_EQ(debug_core_error(c.error), c.debug);
  }
}

Result<int, std::string> half(int x) {
  if (x % 2) return err(std::string("odd"));
  return x / 2;
}

Result<int, std::string> quarter(int x) {
  int h = TRY(half(x));
  return TRY(half(h));
}

// 8 halves to 4 and then to 2. 6 fails in the second step, because its half is 3, and 3 fails in
// the first, so both uses of TRY are covered.
TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(quarter(3).error(), "odd");
}

}  // namespace
}  // namespace qv
