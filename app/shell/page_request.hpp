// Answers the window's requests to the program's own origin from the page files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/shell/page_files.hpp"

namespace qv::shell {

struct PageResponse {
  std::string key;           // the table key that was served
  Bytes body;                // plain bytes
  std::string content_type;  // from the requested path's ending
  bool is_page = false;      // an HTML page: the content-security policy applies
};

// The path part of a request ("/app.js?v=1#x"), percent-decoded; invalid UTF-8 becomes U+FFFD.
std::string decode_request_path(std::string_view path);

// The key a request names: cut at "?" or "#", one trailing "/" dropped, percent-decoded, the
// empty path taken as "index.html", empty and "." components left out.
std::string request_key(std::string_view path);

// The key, then key + ".html", key + "/index.html", "/index.html": the first that the table
// gives wins. Nothing only when even "/index.html" is missing.
std::optional<PageResponse> resolve_page_request(const PageFiles& files, std::string_view path);

// The content type for a path's ending; a path without a known ending is taken for a page,
// because every such request is answered with a page.
std::string_view content_type_for(std::string_view path);

// The policy every page is served with: only the program's own files and script (plus the
// given script hashes), fetches to its own origin and to `extra_connect`, inline style
// attributes but no inline style blocks, no plugins, frames, forms or <base>.
std::string content_security_policy(const std::vector<CspHash>& hashes,
                                    std::string_view extra_connect);

}  // namespace qv::shell
