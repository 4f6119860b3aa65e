// The content-security-policy hash source of a script: "'sha256-" + base64 digest + "'".
#pragma once

#include <string>
#include <string_view>

namespace qv::shell {

// Line ends are normalised first (every CR LF becomes LF), so the hash is the same whichever
// line ends the file was checked out with.
std::string script_hash(std::string_view source);

}  // namespace qv::shell
