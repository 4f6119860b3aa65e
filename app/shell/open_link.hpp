// Opening a web address in the system browser: an argument list to xdg-open, no shell.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace qv::shell {

// An http or https address with no white space or control characters.
bool is_external_link(std::string_view url);

// Starts the opener without waiting for it (it is reaped in the background).
Result<void, std::string> open_in_browser(std::string_view url);

using LinkOpener = std::function<void(std::string_view url)>;

}  // namespace qv::shell
