// Test build only (quorvel_probe, never shipped): start-up faults and window checks driven from
// the environment.
//   QUORVEL_PROBE_FAULT=thread|context|oom   fail that step of start-up
//   QUORVEL_PROBE_SCRIPT=FILE                once the page has loaded, run FILE as an async function
//                                            body in it, print "probe-result: <json>", then close
//   QUORVEL_PROBE_SCREENSHOT=FILE            before closing, save the screen to FILE
// Before closing it also prints "probe-store: <digest>" of the store image as it then is.
// Link clicks to the web are printed as "probe-opened: <url>" instead of starting a browser.
#pragma once

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "app/shell/gtk/gtk_shell.hpp"

namespace qv::shell::probe {

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline void configure(GtkShellOptions& options, std::size_t& context_stack,
                      std::string& label_pattern) {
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
