// A text as a QR code drawn in SVG, for the join code.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv {

inline constexpr int QR_QUIET_ZONE = 4;       // modules of light border on every side
inline constexpr int QR_MIN_IMAGE_PIXELS = 220;

// Error-correction level M in the smallest version that holds the text (the level is never
// raised). Square modules of the smallest whole pixel size that makes the image with its quiet
// zone at least 220 pixels wide; one light background rectangle and one path of dark modules.
Result<std::string, std::string> qr_svg(std::string_view text);

}  // namespace qv
