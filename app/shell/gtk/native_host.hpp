// The built-in operations that need the window, on GTK 3 and WebKitGTK: window and webview
// queries, the maximise toggle, dragging the window, menus as GtkMenu, tray icons as
// GtkStatusIcon.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "app/shell/builtins.hpp"

namespace qv::shell {

GdkPixbuf* pixbuf_of(const Image& image);  // a new reference

class GtkNativeHost final : public NativeHost {
 public:
  // `bar_box` is the vertical box above the webview that holds the window's menu bar.
  GtkNativeHost(Builtins& builtins, GtkWindow* window, WebKitWebView* view, GtkBox* bar_box,
                std::string label);
  ~GtkNativeHost() override;

  std::string shell_version() override;
  OpResult window_op(std::string_view op, const json::Value& args) override;
  Result<void, std::string> popup(const MenuEntry& menu,
                                  std::optional<std::pair<int, int>> at) override;
  void set_window_menu(std::shared_ptr<const MenuEntry> menu) override;
  void tray_changed(const TrayIcon& tray) override;
  void tray_removed(std::uint32_t rid) override;
  Result<void, std::string> tray_show_menu(const TrayIcon& tray) override;

 private:
  struct Tray;
  GtkWidget* build_item(const MenuEntry& entry);
  void fill(GtkMenuShell* shell, const MenuEntry& menu);
  OpResult window_query(std::string_view name);
  OpResult webview_op(std::string_view name, const json::Value& args);
  void show_tray_menu(Tray& tray);

  Builtins& builtins_;
  GtkWindow* window_;
  WebKitWebView* view_;
  GtkBox* bar_box_;
  std::string label_;
  GtkAccelGroup* accels_;
  GtkWidget* bar_ = nullptr;
  GtkWidget* popup_ = nullptr;
  bool inspector_open_ = false;
  std::map<std::uint32_t, std::unique_ptr<Tray>> trays_;
};

}  // namespace qv::shell
