// The page's road to the back end: checks each call from the page (key, origin, permission
// grant) and hands it to the command handler or to the shell's built-in operations.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/builtins.hpp"
#include "app/shell/page_queue.hpp"
#include "app/shell/permissions.hpp"

namespace qv::shell {

// Answers one page call exactly once; may be called on any thread.
using Reply = std::function<void(PageAnswer)>;
// True when the command is one of the program's; the shell answers an unknown one itself.
using CommandHandler = std::function<bool(std::string_view name, json::Value args, Reply reply)>;

// A fresh key for the page bridge, from the system's random source (32 hex digits).
std::string make_bridge_key();

// Equal length and bytes, in time that does not depend on where they differ.
bool same_key(std::string_view a, std::string_view b);

// The page-API script: makes the one global object `__QUORVEL__` (core.invoke, event.listen,
// path.downloadDir, path.sep and path.dataDir (the program's data folder),
// webview.getCurrentWebview().onDragDropEvent, and a member per
// module of the built-in operations, such as window.is_maximized(args)) and the receiver
// `__QUORVEL_RX__` for batches from the shell. `key_expression` and `send_expression` are
// JavaScript: the first yields the key, the second a function that sends one message text.
std::string page_api_script(std::string_view key_expression, std::string_view send_expression);

// The user's downloads folder: XDG_DOWNLOAD_DIR from user-dirs.dirs, else $HOME/Downloads.
std::optional<std::filesystem::path> user_downloads_dir();

class PageBridge {
 public:
  PageBridge(std::string key, const PermissionGrant& grant, CommandHandler handler,
             PageQueue& queue, Builtins& builtins);

  // One message text from the page. A message that does not carry this start's key, or that
  // comes from another origin, runs nothing and gets no answer. Returns false for those.
  bool on_message(std::string_view text, const Caller& caller);

  const std::string& key() const { return key_; }

 private:
  void run_builtin(std::string_view op, const json::Value& args, const json::Value& id);

  std::string key_;
  const PermissionGrant& grant_;
  CommandHandler handler_;
  PageQueue& queue_;
  Builtins& builtins_;
};

}  // namespace qv::shell
