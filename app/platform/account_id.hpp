// The clean-up of an account id that the page gives, before any use of it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// White space (by the Unicode White_Space property) trimmed at both ends, then upper-cased
// by the full Unicode rules ("ß" becomes "SS"). Text that is not UTF-8 is only trimmed of
// ASCII white space.
std::string normalize_account_id(std::string_view text);

}  // namespace qv
