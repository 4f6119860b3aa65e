// Reads a QR SVG of ours back into its module grid, to check the picture itself.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"

namespace qv::test {

struct QrGrid {
  bool valid = false;
  int width = 0;
  int scale = 0;
  int qr_size = 0;  // modules per side, without the quiet zone
  std::set<std::pair<int, int>> dark;  // (x, y) in modules, without the quiet zone

  bool is_dark(int x, int y) const { return dark.count({x, y}) != 0; }

  // The error-correction level from the format bits next to the top-left finder.
  char ecc_level() const {
    int bits = (is_dark(0, 8) ? 2 : 0) | (is_dark(1, 8) ? 1 : 0);
    bits ^= 0b10;  // the format mask's top two bits
    return "MLHQ"[bits];
  }

  // Expects one background rectangle and one path of squares "M{x},{y}h{s}v{s}h-{s}z".
  static QrGrid from_svg(const std::string& svg) {
    QrGrid g;
    std::smatch m;
    if (!std::regex_search(svg, m, std::regex(R"re(<svg[^>]* width="(\d+)" height="(\d+)")re"))) return g;
    g.width = std::stoi(m[1]);
    if (std::stoi(m[2]) != g.width) return g;
    auto count = [&](const std::string& tag) {
      std::size_t n = 0;
      for (std::size_t p = svg.find(tag); p != std::string::npos; p = svg.find(tag, p + 1)) ++n;
      return n;
    };
    if (count("<rect") != 1 || count("<path") != 1) return g;
    if (svg.find("fill=\"#fff\"") == std::string::npos || svg.find("fill=\"#000\"") == std::string::npos)
      return g;
    std::regex square(R"(M(\d+),(\d+)h(\d+)v\3h-\3z)");
    std::set<std::pair<int, int>> pixels;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), square); it != std::sregex_iterator(); ++it) {
      g.scale = std::stoi((*it)[3]);
      pixels.insert({std::stoi((*it)[1]), std::stoi((*it)[2])});
    }
    if (g.scale == 0 || g.width % g.scale != 0) return g;
    g.qr_size = g.width / g.scale - 8;
    for (auto [px, py] : pixels) g.dark.insert({px / g.scale - 4, py / g.scale - 4});
    g.valid = true;
    return g;
  }
};

inline std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// What a real QR reader finds in the picture: the SVG rendered to PNG by rsvg-convert, then
// read by zbarimg (in a temporary folder of its own).
inline std::string decode_qr_svg(const std::string& svg) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorvel-qr-" + std::to_string(::getpid()) + "-" + hex_encode(crypto::random_array<6>()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "code.svg") << svg;
  const std::string svg_path = (dir / "code.svg").string();
  const std::string png_path = (dir / "code.png").string();
  run_capture("rsvg-convert -o '" + png_path + "' '" + svg_path + "' 2>&1");
  std::string decoded = run_capture("zbarimg --quiet --raw '" + png_path + "' 2>/dev/null");
  while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
  std::filesystem::remove_all(dir);
  return decoded;
}

}  // namespace qv::test
