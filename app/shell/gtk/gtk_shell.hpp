// The Linux shell: one GTK 3 window with a WebKitGTK 4.1 webview.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/application.hpp"
#include "app/shell/web_link.hpp"

namespace qv::shell {

// Where a click on a web link goes instead of the window.
using LinkOpener = std::function<void(std::string_view url)>;

// What a test build may do with the open window once its page has loaded.
class WindowProbe {
 public:
  virtual ~WindowProbe() = default;
  // Runs an async function body in the page; `done` gets its result as JSON, or "!" + error.
  virtual void run(std::string body, std::function<void(std::string)> done) = 0;
  virtual std::string title() = 0;
  virtual unsigned long x_window() = 0;  // the X11 window id; 0 on other displays
  virtual std::pair<int, int> size() = 0;  // the content area, logical pixels
  virtual void close() = 0;
};

struct GtkShellOptions {
  std::filesystem::path data_dir;  // the webview keeps its data and cache below it
  LinkOpener open_link;            // where link clicks to the web go; default: the browser
  std::function<void(WindowProbe&)> on_page_loaded;  // test builds only
};

class GtkPlatform : public Platform {
 public:
  explicit GtkPlatform(GtkShellOptions options);
  std::string run(Application app) override;

 private:
  GtkShellOptions options_;
};

}  // namespace qv::shell
