#include "app/shell/page_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "app/platform/data_dir.hpp"
#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json/reader.hpp"

namespace qv::shell {
namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__QUORVEL__) return;
  const KEY = (@KEY@);
  const send = (@SEND@);
  const OPS = (@OPS@);
  // Call ids carry this load's own random mark: after a reload, a late answer to the page
  // before names an id that nothing waits for.
  const LOAD = Array.from(crypto.getRandomValues(new Uint32Array(4)), (x) => x.toString(16).padStart(8, '0')).join('');
  let nextId = 1;
  const pending = new Map();
  const handlers = new Map();
  const call = (msg) => new Promise((resolve, reject) => {
    const id = LOAD + '.' + nextId++;
    pending.set(id, { resolve, reject });
    msg.key = KEY;
    msg.id = id;
    try { send(JSON.stringify(msg)); } catch (e) { pending.delete(id); reject(String(e)); }
  });
  const receive = (batch) => {
    for (const m of batch) {
      if (m.event !== undefined) {
        const subs = handlers.get(m.event);
        if (!subs) continue;
        for (const [id, fn] of [...subs]) {
          try { fn({ event: m.event, id, payload: m.payload }); } catch (e) { console.error(e); }
        }
      } else {
        const p = pending.get(m.id);
        if (!p) continue;
        pending.delete(m.id);
        if (m.ok) p.resolve(m.value); else p.reject(m.error);
      }
    }
  };
  const listen = async (event, handler, target) => {
    const id = await call({ op: 'event.listen', args: { event, target: target ?? null } });
    let subs = handlers.get(event);
    if (!subs) handlers.set(event, (subs = new Map()));
    subs.set(id, handler);
    return () => {
      if (subs.delete(id)) call({ op: 'event.unlisten', args: { event, id } }).catch(() => {});
    };
  };
  // Each built-in operation as a function of its module's member, taking one object of arguments.
  const ops = (module) => Object.fromEntries((OPS[module] || []).map((name) =>
    [name, (args) => call({ op: module + '.' + name, args: args ?? {} })]));
  const LABEL = 'main';
  const DRAG = [['drag-enter', 'enter'], ['drag-over', 'over'], ['drag-drop', 'drop'], ['drag-leave', 'leave']];
  const webview = Object.freeze({
    label: LABEL,
    onDragDropEvent: async (handler) => {
      const offs = await Promise.all(DRAG.map(([name, type]) =>
        listen(name, (e) => handler({ ...e, payload: { type, ...(e.payload || {}) } }), LABEL)));
      return () => offs.forEach((off) => off());
    },
  });
  const api = Object.freeze({
    core: Object.freeze({ invoke: (cmd, args) => call({ cmd: String(cmd), args: args ?? {} }) }),
    application: Object.freeze(ops('application')),
    event: Object.freeze({ ...ops('event'), listen: (name, handler) => listen(String(name), handler) }),
    image: Object.freeze(ops('image')),
    menu: Object.freeze(ops('menu')),
    path: Object.freeze({
      ...ops('path'),
      downloadDir: () => call({ op: 'path.resolve_directory', args: { directory: 'download' } }),
      sep: '/',
      dataDir: @DATA_DIR@,
    }),
    resource: Object.freeze(ops('resource')),
    tray: Object.freeze(ops('tray')),
    webview: Object.freeze({ ...ops('webview'), getCurrentWebview: () => webview }),
    window: Object.freeze(ops('window')),
  });
  Object.defineProperty(window, '__QUORVEL_RX__', { value: receive });
  Object.defineProperty(window, '__QUORVEL__', { value: api, enumerable: true });
})();
)JS";

std::string replaced(std::string text, std::string_view mark, std::string_view by) {
  std::size_t at = text.find(mark);
  if (at != std::string::npos) text.replace(at, mark.size(), by);
  return text;
}

std::string unquote_user_dir(std::string v, const std::string& home) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.starts_with("$HOME")) v = home + v.substr(5);
  return v;
}

}  // namespace

std::string make_bridge_key() {
  auto bytes = crypto::random_array<16>();
  return hex_encode(bytes);
}

bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return crypto::equal_ct(crypto::view_of(a), crypto::view_of(b));
}

// {"window": ["is_maximized", ...], ...}: every built-in operation, granted or not, so that a
// refused one is refused by the shell and not missing from the page.
std::string operations_by_module() {
  json::Value by_module = json::Value::object();
  auto add = [&](std::string_view full) {
    const std::size_t dot = full.find('.');
    json::Value& list = by_module[full.substr(0, dot)];
    if (list.is_null()) list = json::Value::array();
    list.push(json::Value(full.substr(dot + 1)));
  };
  for (const GrantedOperation& op : granted_operations()) add(op.name);
  for (std::string_view op : refused_operations()) add(op);
  return by_module.to_json();
}

std::string page_api_script(std::string_view key_expression, std::string_view send_expression) {
  return replaced(replaced(replaced(replaced(std::string(kScript), "@KEY@", key_expression),
                                    "@SEND@", send_expression),
                           "@OPS@", operations_by_module()),
                  "@DATA_DIR@", json::Value(platform::app_data_dir().string()).to_json());
}

std::optional<std::filesystem::path> user_downloads_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    config = xdg;
  else
    config = std::filesystem::path(home) / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("XDG_DOWNLOAD_DIR=")) continue;
    std::string dir = unquote_user_dir(line.substr(17), home);
    if (!dir.empty() && dir.front() == '/') return std::filesystem::path(dir);
  }
  return std::filesystem::path(home) / "Downloads";
}

PageBridge::PageBridge(std::string key, const PermissionGrant& grant, CommandHandler handler,
                       PageQueue& queue, Builtins& builtins)
    : key_(std::move(key)),
      grant_(grant),
      handler_(std::move(handler)),
      queue_(queue),
      builtins_(builtins) {}

bool PageBridge::on_message(std::string_view text, const Caller& caller) {
  auto parsed = json::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  json::Value& msg = *parsed;
  auto key = msg.get_string("key");
  // The page's own id of the call, given back with the answer: a number, or a text that names
  // the page's load as well, so that an answer to a page since reloaded resolves nothing.
  const json::Value* id = msg.find("id");
  const bool id_ok = id && (id->as_u64() || (id->is_string() && id->as_string()->size() <= 64));
  if (!key || !same_key(*key, key_) || !id_ok || !caller.local) {
    std::fprintf(stderr, "[shell] page call refused: wrong key or origin (%s)\n",
                 caller.url.c_str());
    return false;
  }
  json::Value args = msg.find("args") ? *msg.find("args") : json::Value::object();
  const json::Value call_id = *id;
  if (auto cmd = msg.get_string("cmd")) {
    Decision d = decide(grant_, caller, *cmd);
    if (d.kind != Decision::Kind::OwnCommand) {
      queue_.answer(call_id, err(d.refusal));
      return true;
    }
    PageQueue& queue = queue_;
    bool known = handler_(*cmd, std::move(args),
                          [&queue, call_id](PageAnswer a) { queue.answer(call_id, std::move(a)); });
    if (!known) queue_.answer(call_id, err("command " + *cmd + " not found"));
    return true;
  }
  if (auto op = msg.get_string("op")) {
    Decision d = decide(grant_, caller, *op);
    if (d.kind != Decision::Kind::Allowed)
      queue_.answer(call_id, err(d.kind == Decision::Kind::Refused
                                     ? d.refusal
                                     : "operation " + *op + " not allowed"));
    else
      run_builtin(*op, args, call_id);
    return true;
  }
  queue_.answer(call_id, err(std::string("malformed page call")));
  return true;
}

void PageBridge::run_builtin(std::string_view op, const json::Value& args, const json::Value& id) {
  queue_.answer(id, builtins_.run(op, args));
}

}  // namespace qv::shell
