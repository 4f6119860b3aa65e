#include "app/platform/text.hpp"

#include <cstdint>

namespace qv {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at text[i] and its length in bytes (valid UTF-8 assumed; a
// stray byte counts as one character that is not white space).
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<std::uint8_t>(text[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 1;
  if (i + len > text.size()) return {0xFFFD, 1};
  if (len == 1) return {b < 0x80 ? b : 0xFFFD, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
  return {c, len};
}

// The start of the character that ends just before text[end].
std::size_t start_before(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

bool is_direction_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Unicode's format characters (category Cf) that a name may hold in the scripts a person
// reads, and the invisible fillers that show as nothing (U+115F, U+1160, U+3164, U+FFA0).
bool is_invisible(char32_t c) {
  return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
         c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 ||
         c == 0x110BD || (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F);
}

}  // namespace

std::string announced_nickname(std::string_view text) {
  std::string out;
  bool visible = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, len] = decode_at(text, i);
    if (!is_direction_control(c)) {
      out.append(text.substr(i, len));
      if (!is_white_space(c) && !is_invisible(c)) visible = true;
    }
    i += len;
  }
  if (!visible) out.clear();
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_before(text, end);
    auto [c, len] = decode_at(text, start);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qv
