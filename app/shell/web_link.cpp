/*
 * Accepts a link by its lower-case scheme and its bytes, then hands it to the browser command.
 */
#include "app/shell/web_link.hpp"

#include "app/platform/browser.hpp"

namespace qv::shell {

bool is_web_link(std::string_view url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up pass instead of comparing as negative where char is
  // signed.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  return url.size() > (url.starts_with("https") ? 8u : 7u);
}

Result<void, std::string> open_web_link(std::string_view url) {
  if (!is_web_link(url)) return err("not a web link: " + std::string(url));
  auto started = spawn_detached(browser_command(std::string(url)));
  if (!started.ok()) return err("打开浏览器失败：" + started.error());
  return {};
}

}  // namespace qv::shell
