#include "app/shell/permissions.hpp"

#include <array>

namespace qv::shell {
namespace {

// Each entry is one operation; the number is how many of the module default sets allow it
// (copies of one grant change no decision, but the record keeps them as granted).
constexpr GrantedOperation kGranted[] = {
    {"application.version", 1}, {"application.name", 1}, {"application.shell_version", 1},
    {"application.identifier", 1}, {"application.bundle_type", 1},
    {"application.register_listener", 1}, {"application.remove_listener", 1},
    {"application.supports_multiple_windows", 1},

    {"event.listen", 3}, {"event.unlisten", 3}, {"event.emit", 3}, {"event.emit_to", 2},

    {"image.new", 1}, {"image.from_bytes", 1}, {"image.from_path", 1}, {"image.rgba", 1},
    {"image.size", 1},

    {"menu.new", 1}, {"menu.append", 1}, {"menu.prepend", 1}, {"menu.insert", 1},
    {"menu.remove", 1}, {"menu.remove_at", 1}, {"menu.items", 1}, {"menu.get", 1},
    {"menu.popup", 1}, {"menu.create_default", 1}, {"menu.set_as_app_menu", 1},
    {"menu.set_as_window_menu", 1}, {"menu.set_as_windows_menu_for_macos", 1},
    {"menu.set_as_help_menu_for_macos", 1}, {"menu.text", 1}, {"menu.set_text", 1},
    {"menu.is_enabled", 1}, {"menu.set_enabled", 1}, {"menu.set_accelerator", 1},
    {"menu.is_checked", 1}, {"menu.set_checked", 1}, {"menu.set_icon", 1},

    {"path.resolve_directory", 2}, {"path.resolve_resource", 2}, {"path.resolve", 2},
    {"path.normalize", 2}, {"path.join", 2}, {"path.dirname", 2}, {"path.extname", 2},
    {"path.basename", 2}, {"path.is_absolute", 2},

    {"resource.close", 1},

    {"tray.new", 1}, {"tray.get_by_id", 1}, {"tray.remove_by_id", 1}, {"tray.set_icon", 1},
    {"tray.set_menu", 1}, {"tray.set_tooltip", 1}, {"tray.set_title", 1},
    {"tray.set_visible", 1}, {"tray.set_temp_dir_path", 1},
    {"tray.set_icon_as_template", 1}, {"tray.set_icon_as_template_with_size", 1},
    {"tray.set_icon_as_template_from_path", 1}, {"tray.set_native_icon", 1},
    {"tray.set_show_menu_on_left_click", 1}, {"tray.set_show_menu_on_right_click", 1},
    {"tray.show_menu", 1},

    {"webview.get_all_webviews", 1}, {"webview.position", 1}, {"webview.size", 1},
    {"webview.toggle_devtools", 2},

    {"window.get_all_windows", 1}, {"window.scale_factor", 1}, {"window.inner_position", 1},
    {"window.outer_position", 1}, {"window.inner_size", 1}, {"window.outer_size", 1},
    {"window.is_fullscreen", 1}, {"window.is_minimized", 1}, {"window.is_maximized", 1},
    {"window.is_focused", 1}, {"window.is_decorated", 1}, {"window.is_resizable", 1},
    {"window.is_maximizable", 1}, {"window.is_minimizable", 1}, {"window.is_closable", 1},
    {"window.is_visible", 1}, {"window.is_enabled", 1}, {"window.is_always_on_top", 1},
    {"window.title", 1}, {"window.current_monitor", 1}, {"window.primary_monitor", 1},
    {"window.monitor_from_point", 1}, {"window.available_monitors", 1},
    {"window.cursor_position", 1}, {"window.theme", 1}, {"window.activity_name", 1},
    {"window.scene_identifier", 1}, {"window.toggle_maximize", 1},
    {"window.start_dragging", 1},
};

constexpr std::string_view kRefused[] = {
    "application.show", "application.hide", "application.exit", "application.set_theme",
    "application.set_dock_visibility", "application.default_window_icon",
    "application.data_stores", "application.remove_data_store", "application.profiles",
    "application.remove_profile",

    "webview.create_webview", "webview.create_webview_window", "webview.reparent",
    "webview.set_size", "webview.set_position", "webview.set_focus", "webview.set_zoom",
    "webview.set_background_color", "webview.set_auto_resize", "webview.show", "webview.hide",
    "webview.close", "webview.print", "webview.clear_browsing_data",

    "window.create", "window.close", "window.destroy", "window.show", "window.hide",
    "window.center", "window.maximize", "window.unmaximize", "window.minimize",
    "window.unminimize", "window.plain_toggle_maximize", "window.request_user_attention",
    "window.start_resize_dragging", "window.set_always_on_bottom", "window.set_always_on_top",
    "window.set_background_color", "window.set_badge_count", "window.set_badge_label",
    "window.set_closable", "window.set_content_protected", "window.set_cursor_grab",
    "window.set_cursor_icon", "window.set_cursor_position", "window.set_cursor_visible",
    "window.set_decorations", "window.set_effects", "window.set_enabled", "window.set_focus",
    "window.set_focusable", "window.set_fullscreen", "window.set_fullscreen_on_monitor",
    "window.set_icon", "window.set_ignore_cursor_events", "window.set_max_size",
    "window.set_maximizable", "window.set_min_size", "window.set_minimizable",
    "window.set_overlay_icon", "window.set_position", "window.set_progress_bar",
    "window.set_resizable", "window.set_shadow", "window.set_simple_fullscreen",
    "window.set_size", "window.set_size_constraints", "window.set_skip_taskbar",
    "window.set_theme", "window.set_title", "window.set_title_bar_style",
    "window.set_visible_on_all_workspaces",
};

bool glob(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool context_matches(const Grant& g, const Caller& c) {
  if (g.context == Grant::Context::Local) return c.local;
  return !c.local && !g.remote_pattern.empty() && c.url.starts_with(g.remote_pattern);
}

bool labels_match(const Grant& g, const Caller& c) {
  for (const LabelPattern& p : g.webviews)
    if (p.matches(c.webview_label)) return true;
  for (const LabelPattern& p : g.windows)
    if (p.matches(c.window_label)) return true;
  return false;
}

}  // namespace

Result<LabelPattern, std::string> LabelPattern::compile(std::string_view text) {
  // Character classes are not part of the label syntax; a bracket means a mistyped pattern.
  if (text.empty() || text.find_first_of("[]{}") != std::string_view::npos)
    return err("invalid label pattern: " + std::string(text));
  LabelPattern p;
  p.text_ = std::string(text);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return glob(text_, label); }

std::span<const GrantedOperation> granted_operations() { return kGranted; }
std::span<const std::string_view> refused_operations() { return kRefused; }

Result<PermissionGrant, std::string> build_permission_grant(std::string_view label_pattern) {
  PermissionGrant grant;
  for (const GrantedOperation& op : kGranted) {
    Grant g;
    g.windows.push_back(TRY(LabelPattern::compile(label_pattern)));
    g.webviews.push_back(TRY(LabelPattern::compile(label_pattern)));
    grant.allowed[std::string(op.name)].assign(static_cast<std::size_t>(op.grants), g);
  }
  return grant;
}

Decision decide(const PermissionGrant& grant, const Caller& caller, std::string_view name) {
  const bool built_in = name.find('.') != std::string_view::npos;
  if (!built_in) {
    if (caller.local && !grant.own_command_permissions) return {Decision::Kind::OwnCommand, {}};
    // From any other page an own command would need a grant, and none names one.
    return {Decision::Kind::Refused, "command " + std::string(name) + " not allowed"};
  }
  const std::string refused = "operation " + std::string(name) + " not allowed";
  if (auto d = grant.denied.find(name); d != grant.denied.end())
    for (const Grant& g : d->second)
      if (context_matches(g, caller)) return {Decision::Kind::Refused, refused};
  if (auto a = grant.allowed.find(name); a != grant.allowed.end())
    for (const Grant& g : a->second)
      if (context_matches(g, caller) && labels_match(g, caller))
        return {Decision::Kind::Allowed, {}};
  return {Decision::Kind::Refused, refused};
}

}  // namespace qv::shell
