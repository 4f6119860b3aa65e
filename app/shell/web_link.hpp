// Web links clicked in the page open in the system browser, never in the window.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv::shell {

// An http or https address with something after the scheme and no white space or control
// characters.
bool is_web_link(std::string_view url);

// Opens the link with the same starter as open_download_page: an argument list, no shell.
Result<void, std::string> open_web_link(std::string_view url);

}  // namespace qv::shell
