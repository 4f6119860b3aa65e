// Which of the shell's built-in operations the page may call, and how a call is decided.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace qv::shell {

// A glob over window and webview labels ("*" any run, "?" one character).
class LabelPattern {
 public:
  static Result<LabelPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Grant {
  enum class Context { Local, Remote } context = Context::Local;
  std::string remote_pattern;  // for Remote: the page address prefix that matches
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
};

struct PermissionGrant {
  // Keyed by "module.operation".
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  bool own_command_permissions = false;
};

// The operations granted to the window "main", in the module order of the grant, each with the
// number of permissions that grant it.
struct GrantedOperation {
  std::string_view name;
  int grants;
};
std::span<const GrantedOperation> granted_operations();
// The built-in operations no grant names.
std::span<const std::string_view> refused_operations();

// The resolved grant for the window "main"; fails only if a label pattern does not compile.
Result<PermissionGrant, std::string> build_permission_grant(std::string_view label_pattern = "main");

struct Caller {
  bool local = false;  // the page comes from the program's own origin
  std::string url;     // the calling page's address
  std::string window_label;
  std::string webview_label;
};

struct Decision {
  enum class Kind { OwnCommand, Allowed, Refused } kind;
  std::string refusal;  // for Refused: names the operation
};

// A name without a module ("send_text") is one of the program's own commands; one with a
// module ("window.set_title") is a built-in operation, looked up in the grant.
Decision decide(const PermissionGrant& grant, const Caller& caller, std::string_view name);

}  // namespace qv::shell
