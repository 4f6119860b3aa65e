#include "app/shell/page_request.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include "app/platform/utf8.hpp"

namespace qv::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::string decode_request_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    int h = -1, l = -1;
    if (path[i] == '%' && i + 2 < path.size()) {
      h = hex_value(path[i + 1]);
      l = hex_value(path[i + 2]);
    }
    if (h >= 0 && l >= 0) {
      raw.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else {
      raw.push_back(path[i]);
    }
  }
  return platform::lossy_utf8(raw);
}

std::string request_key(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = decode_request_path(path);
  std::string_view p = decoded;
  if (p.empty()) return "/index.html";
  if (p.front() == '/') p.remove_prefix(1);
  std::string key;
  while (true) {
    std::size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return key.empty() ? "/" : key;
}

std::optional<PageResponse> resolve_page_request(const PageFiles& files, std::string_view path) {
  const std::string key = request_key(path);
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    if (auto body = files.fetch(candidate)) {
      PageResponse r;
      r.key = candidate;
      r.body = std::move(*body);
      r.content_type = std::string(content_type_for(key));
      r.is_page = ends_with(candidate, ".html");
      return r;
    }
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ending, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},          {".htm", "text/html"},
      {".js", "text/javascript"},      {".mjs", "text/javascript"},
      {".css", "text/css"},            {".json", "application/json"},
      {".svg", "image/svg+xml"},       {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const Type& t : kTypes)
    if (ends_with(name, t.ending) && name.size() > t.ending.size()) return t.type;
  return "text/html";
}

std::string content_security_policy(const std::vector<CspHash>& hashes,
                                    std::string_view extra_connect) {
  std::string scripts = "'self'";
  for (const CspHash& h : hashes)
    if (h.kind == CspHash::Kind::Script) (scripts += ' ') += h.value;
  std::string connect = "'self'";
  if (!extra_connect.empty()) (connect += ' ') += extra_connect;
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'self'; style-src-attr 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self'; connect-src " +
         connect +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace qv::shell
