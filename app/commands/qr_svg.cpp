/*
 * Encodes a text as a QR code and draws it as one SVG path of black squares on a white ground.
 */
#include "app/commands/qr_svg.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <exception>
#include <optional>

namespace qv {

Result<std::string, std::string> qr_svg(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  std::optional<QrCode> qr;
  try {
    // makeSegments reads up to a terminating zero, which a string_view need not have.
    const std::string owned(text);
    // Sizes 1 to 40 are allowed, the mask is chosen automatically and the level stays MEDIUM. A
    // text too long for size 40 throws and becomes the error below.
    qr.emplace(QrCode::encodeSegments(QrSegment::makeSegments(owned.c_str()), QrCode::Ecc::MEDIUM,
                                      1, 40, -1, /*boostEcl=*/false));
  } catch (const std::exception& e) {
    return err("二维码生成失败：" + std::string(e.what()));
  }
  const int modules = qr->getSize() + 2 * QR_QUIET_ZONE;
  // Rounds up so that the image reaches the minimum: with 33 modules and a minimum of 256, (256 +
  // 32) / 33 gives 8 and a side of 264.
  const int scale = std::max(1, (QR_MIN_IMAGE_PIXELS + modules - 1) / modules);
  const std::string side = std::to_string(modules * scale);
  const std::string s = std::to_string(scale);

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side +
         "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\">\n";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"#fff\"/>\n";
  svg += "<path fill=\"#000\" d=\"";
  bool first = true;
  for (int y = 0; y < qr->getSize(); ++y) {
    for (int x = 0; x < qr->getSize(); ++x) {
      if (!qr->getModule(x, y)) continue;
      if (!first) svg += ' ';
      first = false;
      // Shifted by the quiet zone, which leaves the blank margin on the left and top; `modules`
      // counts it twice for the far sides.
      svg += 'M' + std::to_string((x + QR_QUIET_ZONE) * scale) + ',' +
             std::to_string((y + QR_QUIET_ZONE) * scale) + 'h' + s + 'v' + s + 'h' + '-' + s + 'z';
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace qv
