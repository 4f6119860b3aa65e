/*
 * Builds the context the shell opens its window from, parsing the version, turning the label
 * pattern into permissions and deriving the content security policy from the index page's hashes.
 */
#include "app/shell/app_context.hpp"

#include <charconv>

#include "app/shell/page_request.hpp"

namespace qv::shell {

std::optional<SemVer> SemVer::parse(std::string_view text) {
  unsigned parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    // A part may be 0 but not start with it: "0.4.1" passes, "01.2.3" does not.
    if (p == end || (*p == '0' && p + 1 != end && p[1] != '.')) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, parts[i]);
    // Also reached by a sign, a space or a number too large for unsigned.
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return SemVer{parts[0], parts[1], parts[2]};
}

Result<AppContext, std::string> build_app_context(PageFiles files,
                                                  std::string_view label_pattern) {
  auto version = SemVer::parse("0.4.1");
  if (!version) return err(std::string("invalid version text"));
  PermissionGrant permissions = TRY(build_permission_grant(label_pattern));
  // files is copied here, not moved, because hashes_for() still reads it below.
  return AppContext{.version = *version,
                    .window = {},
                    .page_files = files,
                    .default_icon = program_icon(kDefaultIconSize),
                    .permissions = std::move(permissions),
                    .content_security_policy = content_security_policy(
                        files.hashes_for("/index.html"), kVersionCheckOrigin)};
}

}  // namespace qv::shell
