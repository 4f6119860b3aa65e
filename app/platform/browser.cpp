/*
 * Decides whether an address may be opened as the download page, builds the platform's command
 * line for it and runs that command without waiting. check_download_url splits both addresses with
 * split_url and compares them part by part, so it refuses when either one fails to parse.
 * browser_command and spawn_detached do not check the address themselves, so a caller has to pass
 * it through check_download_url first.
 */
#include "app/platform/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace qv {

namespace {

const std::string kNotDownloadPage = "只允许打开官网下载页";

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;  // the scheme's own when the address has none
  std::string path;
};

std::string default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// Gives nothing for an address without a scheme, with an empty authority, with user information,
// or with a port that is not all digits. Scheme and host keep their letter case, so the later
// comparison is exact.
std::optional<UrlParts> split_url(std::string_view url) {
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts out;
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t port_colon = authority.rfind(':');
  // In "[::1]" the last colon lies inside the brackets and starts no port; in "[::1]:8080" no
  // bracket follows it, so 8080 is the port.
  if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
    out.host = std::string(authority.substr(0, port_colon));
    std::string_view port = authority.substr(port_colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // Leading zeros go, so "0443" equals "443"; the bound size() - 1 keeps one digit, so "000"
    // becomes "0".
    port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));
    out.port = std::string(port);
  } else {
    out.host = std::string(authority);
    out.port = default_port(out.scheme);
  }
  if (end != std::string_view::npos) {
    std::string_view tail = rest.substr(end);
    out.path = std::string(tail.substr(0, tail.find_first_of("?#")));
  }
  return out;
}

// A "." or ".." segment, as a browser sees the path (tabs dropped, "\" read as "/").
bool has_dot_segment(std::string path) {
  // Line breaks and percent-encoded dots are not looked for here, because check_download_url
  // refuses LF, CR and % afterwards.
  std::erase(path, '\t');
  std::replace(path.begin(), path.end(), '\\', '/');
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

bool path_within(std::string_view path, std::string_view page_path) {
  if (page_path.empty() || page_path == "/") return true;
  if (!path.starts_with(page_path)) return false;
  if (path.size() == page_path.size() || page_path.ends_with('/')) return true;
  // With the page "/download", "/download/x" has "/" at index 9 and passes, while "/downloads" has
  // "s" there and fails.
  return path[page_path.size()] == '/';
}

}  // namespace

Result<void, std::string> check_download_url(std::string_view url, std::string_view page) {
  auto target = split_url(url);
  auto allowed = split_url(page);
  if (!target || !allowed || target->scheme != allowed->scheme || target->host != allowed->host ||
      target->port != allowed->port || !path_within(target->path, allowed->path) ||
      has_dot_segment(target->path))
    return err(kNotDownloadPage);
  constexpr std::string_view kForbidden = "\n\r\"%&';<>^`|";
  if (url.find_first_of(kForbidden) != std::string_view::npos) return err(std::string("链接包含非法字符"));
  return {};
}

std::vector<std::string> browser_command(const std::string& url) {
#ifdef _WIN32
  return {"cmd", "/C", "start", "", url};
#else
  return {"xdg-open", url};
#endif
}

Result<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return err(std::string("no program given"));
  std::vector<char*> args;
  // The pointers borrow from the strings in argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The call returns the error number itself instead of setting errno.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return err(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  // Nobody waits for the browser; this only keeps the finished child from lingering.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace qv
