/*
 * Turns a dropped URI list into local file paths and builds the JSON payloads of the page's drag
 * events; an entry that cannot be used is skipped without an error, and the rest keep their order.
 */
#include "app/shell/drag_drop.hpp"

#include "app/platform/utf8.hpp"

namespace qv::shell {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view list) {
  std::vector<std::string> paths;
  while (!list.empty()) {
    // A last line without a newline gives npos: the whole remainder becomes the line and the list
    // is emptied, which ends the loop.
    std::size_t eol = list.find('\n');
    std::string_view line = list.substr(0, eol);
    list = eol == std::string_view::npos ? std::string_view{} : list.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || !line.starts_with("file://")) continue;
    std::string_view rest = line.substr(7);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") continue;
    std::string path;
    bool bad = false;
    for (std::size_t i = slash; i < rest.size(); ++i) {
      if (rest[i] == '%') {
        // Both digits must lie inside the entry: "%41" gives 4 * 16 + 1 = 65, 'A', while a
        // trailing "%4" rejects the whole path.
        int h = i + 2 < rest.size() ? hex(rest[i + 1]) : -1;
        int l = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
        if (h < 0 || l < 0) {
          bad = true;
          break;
        }
        path.push_back(static_cast<char>(h * 16 + l));
        i += 2;
      } else {
        path.push_back(rest[i]);
      }
    }
    // Checked after decoding, since only then have escapes such as %00 or %FF become bytes.
    if (bad || path.find('\0') != std::string::npos || !platform::is_valid_utf8(path)) continue;
    paths.push_back(std::move(path));
  }
  return paths;
}

json::Value drag_payload(const std::vector<std::string>* paths, double x, double y) {
  json::Value payload = json::Value::object(
      {{"position", json::Value::object({{"x", x}, {"y", y}})}});
  // Null omits "paths"; an empty list still sends [].
  if (paths) {
    json::Array list;
    for (const std::string& p : *paths) list.emplace_back(p);
    payload.set("paths", json::Value(std::move(list)));
  }
  return payload;
}

}  // namespace qv::shell
