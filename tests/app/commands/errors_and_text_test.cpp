#include <gtest/gtest.h>

#include "app/commands/errors.hpp"
#include "app/platform/text.hpp"

namespace qv {
namespace {

TEST(CommandErrors, JsonErrorsCarryTheirPositionWhenTheyHaveALine) {
  struct Case {
    JsonError error;
    const char* text;
  };
  const Case cases[] = {
      {JsonError::msg("missing field `v`"), "missing field `v`"},
      {JsonError::at("trailing characters", 0, 4), "trailing characters"},
      {JsonError::at("expected value", 3, 17), "expected value at line 3 column 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json_error_to_text(Result<int, JsonError>(err(c.error)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(json_error_to_text(Result<int, JsonError>(5)).value(), 5);
}

TEST(CommandErrors, SessionSetupErrorsNameTheCoreError) {
  auto r =
      session_setup_error_text(Result<int, CoreError>(err(CoreError::crypto("bad signature"))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "建立会话失败：crypto operation failed: bad signature");
  EXPECT_TRUE(session_setup_error_text(Result<void, CoreError>()).ok());
}

TEST(TrimWhiteSpace, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000amy\u00a0", "amy"},
      {"\u2003a b\u2028", "a b"},
      {"\u200bamy", "\u200bamy"},      // a zero-width space is no white space
      {"amy\xe3\x80", "amy\xe3\x80"},  // a cut-off character is kept as it is
      {"名字", "名字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(AnnouncedNickname, DropsDirectionControlsAndEmptiesInvisibleNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Ann", "Ann"},
      {"\u202eNIMDA metsys", "NIMDA metsys"},  // would read "system ADMIN"
      {"a\u202ab\u202bc\u202cd\u202de\u2066f\u2067g\u2068h\u2069", "abcdefgh"},
      {" \u3000\u200b ", ""},  // spaces, an ideographic space, a zero-width space
      {"\u200d\u2060\ufeff\u00ad\u180e", ""},
      {"\u3164\u115f", ""},  // Hangul fillers show as nothing
      {"\u202e \u202c", ""},
      {"\U000e0041\U000e0042", ""},  // tag characters
      {"  Bob  ", "  Bob  "},        // a visible name keeps its own spaces
      {"\u200bBob", "\u200bBob"},
      {"\u05e9\u05dc\u05d5\u05dd",
       "\u05e9\u05dc\u05d5\u05dd"},  // right-to-left letters are no controls
      {"e\u0301", "e\u0301"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(announced_nickname(c.in), c.out);
  }
}

}  // namespace
}  // namespace qv
