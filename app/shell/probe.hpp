// Test build only (quorvel_probe, never shipped): start-up faults and window checks driven from
// the environment.
//   QUORVEL_PROBE_FAULT=thread|context|oom   fail that step of start-up
//   QUORVEL_PROBE_SCRIPT=FILE                once the page has loaded, run FILE as an async function
//                                            body in it, print "probe-result: <json>", then close
//   QUORVEL_PROBE_SCREENSHOT=FILE            before closing, save the screen to FILE
// Before closing it also prints "probe-store: <digest>" of the store image as it then is.
// Start-up is watched too: "probe-threads: N" (threads started since main began, just before
// the context thread starts), "probe-setup: N" (top-level windows when the setup hook runs) and, once the
// page has loaded, "probe-icon: <sizes>" of the images of the window's icon as X11 holds them.
// Link clicks to the web are printed as "probe-opened: <url>" instead of starting a browser.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/shell/application.hpp"
#include "app/shell/gtk/gtk_shell.hpp"

namespace qv::shell::probe {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::size_t thread_count() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  return threads;
}

// Threads that libraries start before main (JavaScriptCore's heap scavenger) are not ours.
inline std::size_t& threads_at_entry() {
  static std::size_t n = thread_count();
  return n;
}

inline void watch_start_up(Builder& builder) {
  std::printf("probe-threads: %zu\n", thread_count() - threads_at_entry());
  builder.setup([](StateRegistry&) -> Result<void, std::string> {
    GList* windows = gtk_window_list_toplevels();
    std::printf("probe-setup: %u\n", g_list_length(windows));
    g_list_free(windows);
    return {};
  });
}

// The sizes of the icon images that X11 holds for the window, from xprop.
inline void print_icon_sizes(unsigned long xid) {
  std::string id = std::to_string(xid);
  gchar* argv[] = {const_cast<gchar*>("xprop"), const_cast<gchar*>("-id"), id.data(),
                   const_cast<gchar*>("_NET_WM_ICON"), nullptr};
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, argv, nullptr,
                    GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr))
    return;
  std::string text = out ? out : "";
  g_free(out);
  std::string sizes;
  for (std::size_t at = text.find("Icon ("); at != std::string::npos;
       at = text.find("Icon (", at + 1)) {
    std::size_t end = text.find(')', at);
    if (!sizes.empty()) sizes += ',';
    sizes += text.substr(at + 6, end - at - 6);
  }
  std::printf("probe-icon: %s\n", sizes.c_str());
}

inline void configure(GtkShellOptions& options, std::size_t& context_stack,
                      std::string& label_pattern) {
  threads_at_entry();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string fault = env("QUORVEL_PROBE_FAULT");
  if (fault == "thread") context_stack = std::size_t(1) << 46;  // more than can be reserved
  if (fault == "context") label_pattern = "[";                  // a pattern that does not parse
  if (fault == "oom") {
    volatile char* p = new char[std::size_t(1) << 46];
    p[0] = 1;
  }
  options.open_link = [](std::string_view url) {
    std::printf("probe-opened: %.*s\n", static_cast<int>(url.size()), url.data());
  };
  const std::string script_file = env("QUORVEL_PROBE_SCRIPT");
  if (script_file.empty()) return;
  const std::filesystem::path store = options.data_dir / "store.db";
  options.on_page_loaded = [script_file, store](WindowProbe& window) {
    std::ifstream in(script_file);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto [w, h] = window.size();
    std::printf("probe-title: %s\nprobe-size: %dx%d\n", window.title().c_str(), w, h);
    print_icon_sizes(window.x_window());
    window.run(body, [&window, store](std::string result) {
      std::printf("probe-result: %s\n", result.c_str());
      std::ifstream image(store, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(image), std::istreambuf_iterator<char>()};
      std::printf("probe-store: %zx\n", std::hash<std::string>{}(bytes));
      if (std::string shot = env("QUORVEL_PROBE_SCREENSHOT"); !shot.empty()) {
        gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                         const_cast<gchar*>("root"), shot.data(), nullptr};
        gint status = 0;
        g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     nullptr, &status, nullptr);
      }
      window.close();
    });
  };
}

}  // namespace qv::shell::probe
