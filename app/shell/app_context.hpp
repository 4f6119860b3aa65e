// The fixed description of the program that the shell opens its one window from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/page_files.hpp"
#include "app/shell/permissions.hpp"
#include "app/shell/program_icon.hpp"

namespace qv::shell {

// The program's own origin. WebKitGTK serves no http:// origin of its own, so on Linux the
// page's plain origin is this custom scheme, registered as secure and CORS-enabled. Not
// "quorvel", which join codes use.
inline constexpr std::string_view kAppScheme = "quorvel-app";
inline constexpr std::string_view kAppOrigin = "quorvel-app://localhost";
// The page's only fetch to the outside: the daily version check.
inline constexpr std::string_view kVersionCheckOrigin = "https://velmora.chat";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  static std::optional<SemVer> parse(std::string_view text);  // "1.2.3" only
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Velmora · 端到端加密聊天";
  int width = 1180, height = 780;
  int min_width = 900, min_height = 600;
  bool centred = true, resizable = true, decorations = true;
  std::uint8_t background[3] = {9, 11, 16};  // the dark theme's page colour, until it paints
  bool zoom_hotkeys = false;
  bool drag_drop = true;
  bool private_browsing = false;
};

// The default window icon; the window also gets every built-in size (program_icon.hpp).
using Icon = Image;
// X11 and Wayland name no standard size for window icons.
inline constexpr int kDefaultIconSize = 32;

struct AppContext {
  std::string product_name = "quorvel";
  SemVer version;
  std::string identifier = "app.quorvel.desktop";
  std::string description = "quorvel PC 客户端：内置家庭节点的桌面网页壳";
  std::string component = "quorvel-app";
  WindowConfig window;
  PageFiles page_files;
  std::optional<Icon> default_icon;  // none when the built-in image does not decode
  PermissionGrant permissions;
  std::string content_security_policy;  // served with every page
};

// Builds the context around the page files; an error only when a fixed text does not parse
// (the version or a label pattern), which the caller treats as fatal.
Result<AppContext, std::string> build_app_context(PageFiles files,
                                                  std::string_view label_pattern = "main");

}  // namespace qv::shell
