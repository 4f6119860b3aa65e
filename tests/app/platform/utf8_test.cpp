/*
 * Runs a table of byte strings through the UTF-8 check and the lossy decoder. It also ties the two
 * together: whatever the decoder returns must itself pass the check, even for ill-formed input.
 */
#include "app/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qv::platform::is_valid_utf8;
using qv::platform::lossy_utf8;

const std::string kFffd = "\xEF\xBF\xBD";

// Each maximal ill-formed part becomes one U+FFFD, as a browser decodes it.
TEST(Utf8, ValidTextPassesAndEachIllFormedPartBecomesOneReplacement) {
  const struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    // E2 82 at the end is a proper start of a three-byte character, so both bytes share one
    // replacement. ED A0 80 gives three, because A0 may not follow ED and each byte then fails
    // alone.
    std::string lossy;
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", false, "a" + kFffd + "z"},
      {"overlong", "\xC0\x80", false, kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
      {"cut at the end", "ok\xE2\x82", false, "ok" + kFffd},
      {"cut before ascii", "\xF0\x9F\x98" "A", false, kFffd + "A"},
      {"invalid lead", "\xFF\xFE", false, kFffd + kFffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

}  // namespace
