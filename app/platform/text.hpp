// Small text helpers of the commands.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The text without white space at either end: ASCII white space and the other characters
// that Unicode counts as white space (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The text must be UTF-8.
std::string_view trim_white_space(std::string_view text);

// A nickname as a peer announced it, fit to store and show: without the controls that embed,
// override or isolate a direction (U+202A to U+202E, U+2066 to U+2069), and empty when nothing
// but white space and invisible format characters is left (no name at all). UTF-8 in and out.
std::string announced_nickname(std::string_view text);

}  // namespace qv
