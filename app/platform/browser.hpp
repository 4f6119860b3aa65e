// Opening the program's download page in the system browser: which addresses may be opened,
// the command that opens one, and the replaceable starter that runs it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qv {

// Starts a program with the argument list (the program's name first) and does not wait for
// it; the error is the system's text with " (os error N)".
using ProcessStarter = std::function<Result<void, std::string>(const std::vector<std::string>&)>;

// posix_spawnp of argv[0], searched on PATH; no shell is involved.
Result<void, std::string> spawn_detached(const std::vector<std::string>& argv);

// Whether url is the download page or lies below it: scheme, host and port equal to the
// page's (an absent port being the scheme's own), no user information, and a path that is the
// page's path or continues it after a "/" (with no "." or ".." segment that a browser would
// resolve out of it). Then none of the characters LF CR " % & ' ; < > ^ ` | may appear.
// Errors: "只允许打开官网下载页", "链接包含非法字符".
Result<void, std::string> check_download_url(std::string_view url, std::string_view page);

// The command line that opens url in the system browser: "xdg-open" url on Linux, and
// "cmd" "/C" "start" "" url on Windows.
std::vector<std::string> browser_command(const std::string& url);

}  // namespace qv
