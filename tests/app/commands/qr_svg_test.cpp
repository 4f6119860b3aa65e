// The join code's QR code: level M in the smallest version (never raised), the image size
// rule, the SVG's shape, and the picture decoded back to the text by a real QR reader.
#include <gtest/gtest.h>

#include "app/commands/qr_svg.hpp"
#include "tests/app/commands/qr_grid.hpp"

namespace qv::test {
namespace {

TEST(QrSvg, SmallestVersionAtLevelMAndTheSizeRule) {
  struct Case {
    std::string text;
    int version;  // byte mode at level M holds 14, 26, 42, 62, 84 bytes in versions 1 to 5
  };
  const Case cases[] = {
      {std::string(10, 'a'), 1},  // would fit level Q as well: the level must stay M
      {std::string(14, 'a'), 1},
      {std::string(15, 'a'), 2},
      {std::string(62, 'a'), 4},
      {std::string(63, 'a'), 5},
      {"quorvel://join?node=ws://192.168.100.200:65535&fp=0123456789abcdef", 5},
      {std::string(600, 'a'), 0},  // large: only the size rule is checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto svg = qr_svg(c.text);
    ASSERT_TRUE(svg.ok());
    QrGrid grid = QrGrid::from_svg(*svg);
    ASSERT_TRUE(grid.valid) << *svg;
    const int modules = grid.qr_size + 2 * QR_QUIET_ZONE;
    EXPECT_EQ(grid.width, modules * grid.scale);
    EXPECT_GE(grid.width, QR_MIN_IMAGE_PIXELS);
    EXPECT_TRUE(grid.scale == 1 || modules * (grid.scale - 1) < QR_MIN_IMAGE_PIXELS);
    if (c.version) {
      EXPECT_EQ(grid.qr_size, 17 + 4 * c.version);
    }
    EXPECT_EQ(grid.ecc_level(), 'M');
  }
}

TEST(QrSvg, DecodesBackToTheText) {
  for (const std::string text : {"quorvel://join?node=ws://127.0.0.1:7700&fp=0123456789abcdef",
                                 "quorvel://join?node=ws://10.0.0.5:1&fp="}) {
    SCOPED_TRACE(text);
    auto svg = qr_svg(text);
    ASSERT_TRUE(svg.ok());
    EXPECT_EQ(decode_qr_svg(*svg), text);
  }
}

}  // namespace
}  // namespace qv::test
