// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF): checking it, and
// turning any bytes into it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::platform {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The text with each maximal ill-formed subsequence replaced by U+FFFD (as the WHATWG decoder
// and ICU do); well-formed text comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qv::platform
