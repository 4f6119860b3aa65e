/*
 * Checks an address and hands it to xdg-open as a single argument, with a detached thread
 * collecting the child's exit status.
 */
#include "app/platform/opener.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "app/platform/files.hpp"

extern char** environ;

namespace qv::platform {

bool is_web_address(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return url.size() > (url.starts_with("https") ? 8u : 7u);
}

Result<void, std::string> open_in_browser(std::string_view url) {
  if (!is_web_address(url)) return err("not a web address: " + std::string(url));
  std::string arg(url);
  char opener[] = "xdg-open";
  char* argv[] = {opener, arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ);
  if (rc != 0) return err("打开浏览器失败：" + os_error_text(rc));
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace qv::platform
