// Small text helpers of the commands.
#pragma once

#include <string_view>

namespace qv {

// The text without white space at either end: ASCII white space and the other characters
// that Unicode counts as white space (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000). The text must be UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace qv
