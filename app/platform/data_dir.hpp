// Where this program keeps its files: the folder `quorvel` in the user's application data.
#pragma once

#include <filesystem>

namespace qv::platform {

// Windows: %APPDATA%, else %USERPROFILE%\AppData\Roaming, else ".".
// Elsewhere: $APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share, else ".".
// A variable counts only when it is set and valid UTF-8. Creates nothing.
std::filesystem::path app_data_dir();

}  // namespace qv::platform
