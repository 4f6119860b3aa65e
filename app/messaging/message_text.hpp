// The longest texts that messages carry, and the UTF-8 counting that holds texts to them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::size_t kTextMaxChars = 4000;
inline constexpr std::size_t kPeerNicknameMaxChars = 30;

// Unicode scalar values: the UTF-8 bytes that are not continuation bytes.
std::size_t count_chars(std::string_view text);
// The first `n` scalar values.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace qv
