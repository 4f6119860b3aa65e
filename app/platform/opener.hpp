// Opening a web address in the system browser: an argument list to xdg-open, never a shell.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv::platform {

// An http or https address with something after the scheme and no white space or control
// characters.
bool is_web_address(std::string_view url);

// Starts the browser with the address and does not wait for it (the child is reaped in the
// background). Fails with "打开浏览器失败：" and the system's text when it cannot start.
Result<void, std::string> open_in_browser(std::string_view url);

}  // namespace qv::platform
