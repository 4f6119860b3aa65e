// The program's icon, built into the program: one PNG image for each size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace qv::shell {

// Pixels in red, green, blue, alpha order, 4 bytes each, rows from the top.
struct Image {
  std::vector<std::uint8_t> rgba;
  unsigned width = 0, height = 0;
};

struct IconFile {
  unsigned size;  // width and height in pixels
  std::span<const std::uint8_t> png;
};

// 16, 24, 32, 48, 64, 128 and 256 pixels, smallest first.
std::span<const IconFile> program_icon_files();

// Decodes any image format the system's image loader reads (PNG, JPEG, ICO...).
Result<Image, std::string> decode_image(std::span<const std::uint8_t> encoded);
Result<Image, std::string> read_image_file(const std::string& path);

// The program's icon at `size` pixels (0 or less: 32), taken from the image of that size or
// scaled down from the next larger one; nothing if the built-in image does not decode.
std::optional<Image> program_icon(int size);

}  // namespace qv::shell
