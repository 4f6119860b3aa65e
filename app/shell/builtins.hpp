// The shell's built-in operations that the permission grant lets the page call: application
// facts, events, images, menus, paths, resources, tray icons, and the webview and window
// queries. What needs no window is done here; the rest is the native host's (GTK's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/program_icon.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace qv::shell {

class PageQueue;
struct AppContext;

using OpResult = Result<json::Value, std::string>;

// One entry of a menu: the menu itself, a submenu or an item. Held by the resource table and
// by the menus it is part of, so closing its resource leaves it in those menus.
struct MenuEntry {
  enum class Kind { Menu, Submenu, Item, Check, Icon, Separator, Predefined };
  Kind kind = Kind::Item;
  std::uint32_t rid = 0;
  std::string id;    // what a click reports to the page
  std::string text;  // the label, with "_" before the mnemonic letter as GTK writes it
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "Ctrl+Shift+K"
  std::optional<Image> icon;
  std::string predefined;  // for Predefined: "copy", "cut", "paste", "select_all", "undo", "redo"
  std::vector<std::shared_ptr<MenuEntry>> items;  // for Menu and Submenu
};

struct TrayIcon {
  std::uint32_t rid = 0;
  std::string id;
  std::optional<Image> icon;
  std::string icon_name;  // an icon of the desktop's icon theme, in place of the image
  std::shared_ptr<MenuEntry> menu;
  std::string tooltip, title;
  bool visible = true;
  bool menu_on_left_click = true, menu_on_right_click = true;
  std::string temp_dir;  // where icon files would be written; GTK takes pixels directly
};

// What only a windowing system can do. Called on the thread that runs the built-in calls.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  virtual std::string shell_version() = 0;
  // The "window.*" and "webview.*" operations, by their full names.
  virtual OpResult window_op(std::string_view op, const json::Value& args) = 0;
  // Shows `menu` at the pointer, or at (x, y) in the window's content area.
  virtual Result<void, std::string> popup(const MenuEntry& menu, std::optional<std::pair<int, int>> at) = 0;
  // The window's menu bar (none: null); called again whenever a menu changed.
  virtual void set_window_menu(std::shared_ptr<const MenuEntry> menu) = 0;
  virtual void tray_changed(const TrayIcon& tray) = 0;
  virtual void tray_removed(std::uint32_t rid) = 0;
  virtual Result<void, std::string> tray_show_menu(const TrayIcon& tray) = 0;
};

class Builtins {
 public:
  Builtins(const AppContext& context, PageQueue& queue);

  // Set by the platform once its window exists; without one, window operations fail.
  void set_host(NativeHost* host);
  // Runs one granted operation (the permission check is the caller's).
  OpResult run(std::string_view op, const json::Value& args);

  // A click on a menu entry or on a tray icon, from the native host: the page hears of it as
  // the event "menu" (the entry's id) or "tray" ({"id", "click"}). A check entry flips first.
  void menu_activated(std::uint32_t rid);
  void tray_clicked(std::uint32_t rid, std::string_view click);

  // Why Linux has no form of an operation, or nothing when it has one.
  static std::optional<std::string> not_on_linux(std::string_view op);

 private:
  using Resource = std::variant<Image, std::shared_ptr<MenuEntry>, std::shared_ptr<TrayIcon>>;

  OpResult application(std::string_view name, const json::Value& args);
  OpResult event(std::string_view name, const json::Value& args);
  OpResult image(std::string_view name, const json::Value& args);
  OpResult menu(std::string_view name, const json::Value& args);
  OpResult tray(std::string_view name, const json::Value& args);
  OpResult resource(std::string_view name, const json::Value& args);

  std::uint32_t add(Resource r);
  template <class T>
  Result<T*, std::string> get(const json::Value& args, std::string_view key = "rid");
  Result<std::shared_ptr<MenuEntry>, std::string> menu_arg(const json::Value& args,
                                                           std::string_view key = "rid");
  Result<std::shared_ptr<MenuEntry>, std::string> make_entry(const json::Value& desc);
  std::shared_ptr<MenuEntry> find_entry(const MenuEntry& in, std::uint32_t rid);
  void menus_changed();
  Result<void, std::string> need_host() const;

  const AppContext& context_;
  PageQueue& queue_;
  NativeHost* host_ = nullptr;
  std::recursive_mutex mutex_;  // the host may call back from inside an operation
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Resource> resources_;
  std::map<std::uint64_t, std::string> listeners_;  // subscription id -> event name
  std::uint64_t next_listener_ = 1;
  std::set<std::string> app_listeners_;
  std::shared_ptr<MenuEntry> window_menu_;
  std::vector<std::shared_ptr<TrayIcon>> trays_;  // live until removed, closed or not
};

// Path operations, pure but for the environment and the working folder.
namespace paths {
// A well-known folder by its name ("download", "home", "appData", ...), for the program whose
// data folder is `app_data` and whose identifier names its folders for settings and cache.
Result<std::string, std::string> directory(std::string_view name, const std::string& app_data,
                                           const std::string& identifier);
OpResult run(std::string_view name, const json::Value& args, const std::string& app_data,
             const std::string& identifier);
}  // namespace paths

}  // namespace qv::shell
