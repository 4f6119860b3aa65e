/*
 * Checks by table which addresses is_web_address accepts: lower-case http or https with something
 * after the slashes, and no space or line break. It then expects open_in_browser to return an
 * error for a file address.
 */
#include <gtest/gtest.h>

#include "app/platform/opener.hpp"

namespace qv::platform {
namespace {

TEST(Opener, OnlyPlainWebAddressesGoToTheBrowser) {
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
    EXPECT_EQ(is_web_address(c.url), c.external);
  }
  EXPECT_FALSE(open_in_browser("file:///etc/passwd").ok());
}

}  // namespace
}  // namespace qv::platform
