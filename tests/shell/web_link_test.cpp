/*
 * Checks which addresses count as web links for the browser, and that opening any other kind, here
 * a file address, returns an error.
 */
#include <gtest/gtest.h>

#include "app/shell/web_link.hpp"

namespace qv::shell {
namespace {

TEST(WebLink, OnlyPlainWebAddressesGoToTheBrowser) {
  // A scheme alone, a space or a line break disqualifies an address, and so does "HTTPS" in
  // capitals.
  struct Case {
    std::string_view url;
    bool external;
  } cases[] = {
      {"https://example.org/x", true}, {"http://example.org", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},
      {"https://", false},             {"https://a b", false},
      {"https://a\nb", false},         {"quorvel://join?node=x", false},
      {"HTTPS://example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(is_web_link(c.url), c.external);
  }
  EXPECT_FALSE(open_web_link("file:///etc/passwd").ok());
}

}  // namespace
}  // namespace qv::shell
