/*
 * Picks the base folder from the first usable environment variable, APPDATA being asked first on
 * every platform, and appends the program's folder name.
 */
#include "app/platform/data_dir.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "app/platform/utf8.hpp"

namespace qv::platform {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  // Copied, because a later change to the environment may invalidate the pointer from getenv.
  return std::string(v);
}

std::filesystem::path base_dir() {
  if (auto v = env_text("APPDATA")) return *v;
#ifdef _WIN32
  if (auto v = env_text("USERPROFILE")) return *v + "\\AppData\\Roaming";
#else
  if (auto v = env_text("XDG_DATA_HOME")) return *v;
  if (auto v = env_text("HOME")) return std::filesystem::path(*v) / ".local" / "share";
#endif
  return ".";
}

}  // namespace

std::filesystem::path app_data_dir() {
  return base_dir() / "quorvel";
}

}  // namespace qv::platform
