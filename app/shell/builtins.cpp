/*
 * Answers the page's built-in operations, named like "menu.set_text". Builtins::run() takes the
 * lock, splits the name at its dot and passes the rest to the module's handler. Images, menu
 * entries and tray icons are kept in resources_ under numbers that add() hands out and get() looks
 * up; the page refers to them by these numbers. Changes to menus and tray icons are made in the
 * records here and then passed to the native host, if there is one. In the other direction,
 * menu_activated() and tray_clicked() look a number up under the same lock and emit an event on
 * the page queue.
 */
#include "app/shell/builtins.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "app/platform/data_dir.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/page_queue.hpp"
#include "core/encoding.hpp"

namespace qv::shell {
namespace {

// Splits at the first dot: "menu.set_text" gives "menu" and "set_text". Without a dot, npos + 1
// wraps to 0 and both halves are the whole text, which then matches no module.
std::pair<std::string_view, std::string_view> split(std::string_view op) {
  std::size_t dot = op.find('.');
  return {op.substr(0, dot), op.substr(dot + 1)};
}

std::string unknown(std::string_view module, std::string_view name) {
  return "operation " + std::string(module) + "." + std::string(name) + " is not known";
}

Result<std::string, std::string> text_arg(const json::Value& args, std::string_view key) {
  if (auto v = args.get_string(key)) return *v;
  return err("missing text argument \"" + std::string(key) + "\"");
}

Result<std::uint64_t, std::string> number_arg(const json::Value& args, std::string_view key) {
  if (auto v = args.get_u64(key)) return *v;
  return err("missing number argument \"" + std::string(key) + "\"");
}

Result<bool, std::string> bool_arg(const json::Value& args, std::string_view key) {
  if (auto v = args.get_bool(key)) return *v;
  return err("missing true/false argument \"" + std::string(key) + "\"");
}

// Event names the page may use: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  // "chat:new/2" passes; an empty name, a space or a dot does not.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes beyond
    // ASCII, hence the cast.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

json::Value image_size(const Image& image) {
  return json::Value::object({{"height", image.height}, {"width", image.width}});
}

// The reverse of the kKinds table in make_entry(); a new kind has to be added to both, or the page
// reads back another name than it passed in.
const char* kind_name(MenuEntry::Kind k) {
  switch (k) {
    case MenuEntry::Kind::Menu: return "menu";
    case MenuEntry::Kind::Submenu: return "submenu";
    case MenuEntry::Kind::Item: return "item";
    case MenuEntry::Kind::Check: return "check";
    case MenuEntry::Kind::Icon: return "icon";
    case MenuEntry::Kind::Separator: return "separator";
    case MenuEntry::Kind::Predefined: return "predefined";
  }
  // Reached just for a value outside the enumeration, since the switch names its cases without a
  // default.
  return "item";
}

// The short form in which menus report their entries. It does not list a submenu's own entries;
// the page asks for those with "items" and the rid given here.
json::Value describe(const MenuEntry& e) {
  json::Value v = json::Value::object(
      {{"rid", e.rid}, {"id", e.id}, {"kind", kind_name(e.kind)}, {"text", e.text}});
  if (e.kind == MenuEntry::Kind::Check) v.set("checked", e.checked);
  return v;
}

bool holds_items(const MenuEntry& e) {
  return e.kind == MenuEntry::Kind::Menu || e.kind == MenuEntry::Kind::Submenu;
}

// The names make_entry() accepts for a predefined entry. "separator" is both a kind of its own and
// a name in this list, and create_default() uses the latter.
constexpr std::string_view kPredefined[] = {"copy", "cut", "paste", "select_all", "undo", "redo",
                                            "separator"};

}  // namespace

Builtins::Builtins(const AppContext& context, PageQueue& queue) : context_(context), queue_(queue) {}

// host may be null, which means that no window is open. run() holds the same lock for a whole
// operation, so once this returns no other thread is still inside an operation that uses the
// former host.
void Builtins::set_host(NativeHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

// Matches the full name, module included, and returns the complete error text, or nullopt when the
// operation is not listed.
std::optional<std::string> Builtins::not_on_linux(std::string_view op) {
  struct Missing {
    std::string_view op, why;
  };
  static constexpr Missing kMissing[] = {
      {"menu.set_as_windows_menu_for_macos", "the windows menu is macOS's"},
      {"menu.set_as_help_menu_for_macos", "the help menu is macOS's"},
      {"tray.set_icon_as_template", "template icons are macOS's"},
      {"tray.set_icon_as_template_with_size", "template icons are macOS's"},
      {"tray.set_icon_as_template_from_path", "template icons are macOS's"},
      {"window.activity_name", "activities are Android's"},
      {"window.scene_identifier", "scenes are iOS's"},
  };
  for (const Missing& m : kMissing)
    if (m.op == op)
      return "operation " + std::string(op) + " is not available on Linux: " + std::string(m.why);
  return std::nullopt;
}

OpResult Builtins::run(std::string_view op, const json::Value& args) {
  // Asked before the modules, so that these names get their reason instead of a missing argument
  // or an unknown operation.
  if (auto missing = not_on_linux(op)) return err(std::move(*missing));
  // Held until the handler returns. The handlers below rely on it and use resources_, trays_,
  // window_menu_ and host_ without locking themselves.
  std::lock_guard lock(mutex_);
  const json::Value none = json::Value::object();
  // Arguments that are not an object are treated as an empty one, so a handler reports the
  // argument it misses by name. none is a named local because a may refer to it until the end.
  const json::Value& a = args.is_object() ? args : none;
  auto [module, name] = split(op);
  if (module == "application") return application(name, a);
  if (module == "event") return event(name, a);
  if (module == "image") return image(name, a);
  if (module == "menu") return menu(name, a);
  if (module == "tray") return tray(name, a);
  if (module == "resource") return resource(name, a);
  if (module == "path")
    return paths::run(name, a, platform::app_data_dir().string(), context_.identifier);
  if (module == "window" || module == "webview") {
    // Window and webview operations have no handler here: the host gets the full name, not the
    // half after the dot.
    TRY_VOID(need_host());
    return host_->window_op(op, a);
  }
  return err(unknown(module, name));
}

// Called by operations that are pointless without a window. Changes to menus and tray icons do not
// call it: they are kept in the records and just skip the host.
Result<void, std::string> Builtins::need_host() const {
  if (!host_) return err(std::string("no window is open"));
  return {};
}

OpResult Builtins::application(std::string_view name, const json::Value& args) {
  if (name == "version") {
    const SemVer& v = context_.version;
    return json::Value(std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                       std::to_string(v.patch));
  }
  if (name == "name") return json::Value(context_.product_name);
  if (name == "identifier") return json::Value(context_.identifier);
  if (name == "shell_version") {
    TRY_VOID(need_host());
    return json::Value(host_->shell_version());
  }
  if (name == "bundle_type") {
    // Installed from a Debian package the program lies under /usr; otherwise it is no bundle.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.string().starts_with("/usr/")) return json::Value("deb");
    return json::Value(nullptr);
  }
  if (name == "supports_multiple_windows") return json::Value(true);
  if (name == "register_listener" || name == "remove_listener") {
    std::string event = TRY(text_arg(args, "event"));
    if (!valid_event_name(event)) return err("invalid event name " + event);
    if (name == "register_listener")
      app_listeners_.insert(event);
    else
      app_listeners_.erase(event);
    return json::Value(nullptr);
  }
  return err(unknown("application", name));
}

OpResult Builtins::event(std::string_view name, const json::Value& args) {
  if (name == "listen") {
    std::string event = TRY(text_arg(args, "event"));
    if (!valid_event_name(event)) return err("invalid event name " + event);
    // Numbers count up and are not given out again after unlisten, so a late unlisten with an old
    // number cannot remove a newer listener.
    const std::uint64_t id = next_listener_++;
    listeners_[id] = event;
    return json::Value(id);
  }
  if (name == "unlisten") {
    std::uint64_t id = TRY(number_arg(args, "id"));
    // A number that is not listed is no error; the answer is null either way.
    listeners_.erase(id);
    return json::Value(nullptr);
  }
  if (name == "emit" || name == "emit_to") {
    std::string event = TRY(text_arg(args, "event"));
    if (!valid_event_name(event)) return err("invalid event name " + event);
    if (name == "emit_to") {
      // The target is a window's or webview's label; this program has the one, "main".
      std::string target = TRY(text_arg(args, "target"));
      // An event for another label is dropped with a normal null answer, not an error. Its name
      // has been checked by then, so a bad name still fails.
      if (target != context_.window.label) return json::Value(nullptr);
    }
    const json::Value* payload = args.find("payload");
    // An event without a payload is sent with null, so the queue gets a value in both cases.
    queue_.emit(event, payload ? *payload : json::Value(nullptr));
    return json::Value(nullptr);
  }
  return err(unknown("event", name));
}

// Gives the resource the next number and stores it. For example, with next_rid_ at 5 a menu entry
// gets rid 5 and the next resource 6.
std::uint32_t Builtins::add(Resource r) {
  const std::uint32_t rid = next_rid_++;
  // Entries and tray icons also carry their number, because describe(), find_entry() and the host
  // calls start from the record, not from the map. It has to be written before r is moved; the
  // caller's pointer shares the same record and sees it.
  if (auto* m = std::get_if<std::shared_ptr<MenuEntry>>(&r)) (*m)->rid = rid;
  if (auto* t = std::get_if<std::shared_ptr<TrayIcon>>(&r)) (*t)->rid = rid;
  resources_.emplace(rid, std::move(r));
  return rid;
}

template <class T>
Result<T*, std::string> Builtins::get(const json::Value& args, std::string_view key) {
  // Returns a pointer into resources_, so it is good only while the lock is held and the resource
  // is not erased. Callers copy what they want to keep.
  std::uint64_t rid = TRY(number_arg(args, key));
  auto it = resources_.find(static_cast<std::uint32_t>(rid));
  // The lookup cuts the number to 32 bits: 4294967297 would find resource 1. The range test
  // refuses such a number even when the lookup succeeds.
  if (it == resources_.end() || rid > UINT32_MAX)
    return err("resource " + std::to_string(rid) + " does not exist");
  T* held = std::get_if<T>(&it->second);
  if (!held) return err("resource " + std::to_string(rid) + " is of another kind");
  return held;
}

OpResult Builtins::image(std::string_view name, const json::Value& args) {
  if (name == "new" || name == "from_bytes" || name == "from_path") {
    Image made;
    if (name == "new") {
      std::string text = TRY(text_arg(args, "rgba"));
      auto bytes = TRY(base64_decode(text));
      const std::uint64_t w = TRY(number_arg(args, "width")), h = TRY(number_arg(args, "height"));
      // The limits are tested before the product, which therefore is at most 16384 x 16384 x 4 =
      // 1073741824 and cannot overflow. A 2 x 2 image needs exactly 16 bytes.
      if (w == 0 || h == 0 || w > 16384 || h > 16384 || bytes.size() != w * h * 4)
        return err(std::string("the pixels do not fill width x height x 4 bytes"));
      made = Image{std::move(bytes), static_cast<unsigned>(w), static_cast<unsigned>(h)};
    } else if (name == "from_bytes") {
      std::string text = TRY(text_arg(args, "bytes"));
      auto bytes = TRY(base64_decode(text));
      made = TRY(decode_image(bytes));
    } else {
      made = TRY(read_image_file(TRY(text_arg(args, "path"))));
    }
    return json::Value(add(std::move(made)));
  }
  if (name == "rgba" || name == "size") {
    Image* held = TRY(get<Image>(args));
    if (name == "size") return image_size(*held);
    return json::Value(base64_encode(held->rgba));
  }
  return err(unknown("image", name));
}

Result<std::shared_ptr<MenuEntry>, std::string> Builtins::menu_arg(const json::Value& args,
                                                                   std::string_view key) {
  auto* held = TRY(get<std::shared_ptr<MenuEntry>>(args, key));
  // Returns a share of the entry, not the slot in resources_, so the entry stays alive with its
  // holder after the page closes the resource.
  return *held;
}

// {"kind", "id", "text", "enabled", "checked", "accelerator", "icon" (an image's rid),
//  "predefined", "items" (rids of entries)}
Result<std::shared_ptr<MenuEntry>, std::string> Builtins::make_entry(const json::Value& desc) {
  auto e = std::make_shared<MenuEntry>();
  // A missing kind means a plain item, while a kind that is given but unknown is an error.
  const std::string kind = desc.get_string("kind").value_or("item");
  static const std::pair<std::string_view, MenuEntry::Kind> kKinds[] = {
      {"menu", MenuEntry::Kind::Menu},     {"submenu", MenuEntry::Kind::Submenu},
      {"item", MenuEntry::Kind::Item},     {"check", MenuEntry::Kind::Check},
      {"icon", MenuEntry::Kind::Icon},     {"separator", MenuEntry::Kind::Separator},
      {"predefined", MenuEntry::Kind::Predefined}};
  auto k = std::find_if(std::begin(kKinds), std::end(kKinds),
                        [&](const auto& p) { return p.first == kind; });
  if (k == std::end(kKinds)) return err("unknown menu entry kind " + kind);
  e->kind = k->second;
  e->id = desc.get_string("id").value_or("");
  e->text = desc.get_string("text").value_or("");
  e->enabled = desc.get_bool("enabled").value_or(true);
  e->checked = desc.get_bool("checked").value_or(false);
  e->accelerator = desc.get_string("accelerator").value_or("");
  if (e->kind == MenuEntry::Kind::Predefined) {
    // A missing name becomes the empty text, which is not in the list, so a predefined entry
    // without a name is refused as well.
    e->predefined = desc.get_string("predefined").value_or("");
    if (std::find(std::begin(kPredefined), std::end(kPredefined), e->predefined) ==
        std::end(kPredefined))
      return err("unknown predefined menu entry " + e->predefined);
  }
  // The pixels are copied, so closing the image resource later does not change the entry.
  if (desc.find("icon")) e->icon = *TRY(get<Image>(desc, "icon"));
  // A value that is not a list is ignored, but a list, even an empty one, is refused on an entry
  // that cannot hold others.
  if (const json::Value* items = desc.find("items"); items && items->as_array()) {
    if (!holds_items(*e)) return err(std::string("only a menu or a submenu holds entries"));
    for (const json::Value& item : *items->as_array()) {
      // The list holds bare numbers while menu_arg() reads an object, so each number is wrapped as
      // {"rid": n}. The entries must exist already: a menu is built from its leaves upwards.
      json::Value ref = json::Value::object({{"rid", item}});
      e->items.push_back(TRY(menu_arg(ref)));
    }
  }
  return e;
}

// Searches depth first below the given entry and returns the first match, or null. The entry
// itself is not compared, so callers that may mean it check it separately.
std::shared_ptr<MenuEntry> Builtins::find_entry(const MenuEntry& in, std::uint32_t rid) {
  for (const auto& item : in.items) {
    if (item->rid == rid) return item;
    if (auto deeper = find_entry(*item, rid)) return deeper;
  }
  return nullptr;
}

// Passes on the window menu and all tray icons whatever has changed. An entry can sit in several
// menus at once, and this saves working out which of them hold it.
void Builtins::menus_changed() {
  if (!host_) return;
  host_->set_window_menu(window_menu_);
  for (const auto& tray : trays_) host_->tray_changed(*tray);
}

OpResult Builtins::menu(std::string_view name, const json::Value& args) {
  if (name == "new") {
    auto e = TRY(make_entry(args));
    const std::uint32_t rid = add(e);
    return json::Value::object({{"id", e->id}, {"rid", rid}});
  }
  // Registers the seven entries, then the submenu, then the bar. With next_rid_ at 1 the entries
  // get 1 to 7, the submenu 8 and the bar 9, which is the number answered. The bar is not shown
  // yet; set_as_window_menu does that.
  if (name == "create_default") {
    auto edit = std::make_shared<MenuEntry>();
    edit->kind = MenuEntry::Kind::Submenu;
    edit->text = "编辑";
    for (auto [what, text] : {std::pair{"undo", "撤销"}, {"redo", "重做"}, {"separator", ""},
                              {"cut", "剪切"}, {"copy", "复制"}, {"paste", "粘贴"},
                              {"select_all", "全选"}}) {
      auto item = std::make_shared<MenuEntry>();
      item->kind = MenuEntry::Kind::Predefined;
      item->predefined = what;
      item->text = text;
      add(item);
      edit->items.push_back(item);
    }
    add(edit);
    auto bar = std::make_shared<MenuEntry>();
    bar->kind = MenuEntry::Kind::Menu;
    bar->items.push_back(edit);
    const std::uint32_t rid = add(bar);
    return json::Value::object({{"id", bar->id}, {"rid", rid}});
  }
  // The operations from here on work on an existing entry. Without a valid one the answer is that
  // error, even when the operation's name is unknown too.
  auto target = TRY(menu_arg(args));
  MenuEntry& e = *target;
  // Looks up the whole list before the menu is touched, so one bad number leaves the menu as it
  // was.
  auto items_arg = [&](std::string_view key) -> Result<std::vector<std::shared_ptr<MenuEntry>>, std::string> {
    std::vector<std::shared_ptr<MenuEntry>> out;
    const json::Value* list = args.find(key);
    if (!list || !list->as_array()) return err("missing list argument \"" + std::string(key) + "\"");
    for (const json::Value& rid : *list->as_array()) {
      json::Value ref = json::Value::object({{"rid", rid}});
      out.push_back(TRY(menu_arg(ref)));
      if (out.back() == target) return err(std::string("a menu cannot hold itself"));
    }
    return out;
  };
  if (name == "append" || name == "prepend" || name == "insert") {
    if (!holds_items(e)) return err(std::string("only a menu or a submenu holds entries"));
    auto items = TRY(items_arg("items"));
    // append starts at the end and prepend at 0; insert replaces the 0 with its position, cut to
    // the size: position 9 in a menu of three entries becomes 3. The new entries keep their order
    // in each case.
    std::size_t at = name == "append" ? e.items.size() : 0;
    if (name == "insert") at = std::min<std::size_t>(TRY(number_arg(args, "position")), e.items.size());
    e.items.insert(e.items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
    menus_changed();
    return json::Value(nullptr);
  }
  if (name == "remove") {
    auto item = TRY(menu_arg(args, "item"));
    // Compares the records themselves, not their ids, which may repeat. An entry that was added
    // twice loses its first place only.
    auto it = std::find(e.items.begin(), e.items.end(), item);
    if (it == e.items.end()) return err(std::string("the entry is not in this menu"));
    e.items.erase(it);
    menus_changed();
    return json::Value(nullptr);
  }
  if (name == "remove_at") {
    std::uint64_t at = TRY(number_arg(args, "position"));
    // A position past the end answers null, unlike remove, which reports an entry that is not
    // there as an error.
    if (at >= e.items.size()) return json::Value(nullptr);
    // Keeps the entry alive past the erase, since describe() still reads it and the menu may have
    // been its last holder.
    auto removed = e.items[at];
    e.items.erase(e.items.begin() + static_cast<std::ptrdiff_t>(at));
    menus_changed();
    return describe(*removed);
  }
  if (name == "items") {
    json::Value list = json::Value::array();
    for (const auto& item : e.items) list.push(describe(*item));
    return list;
  }
  if (name == "get") {
    std::string id = TRY(text_arg(args, "id"));
    // Looks at the direct entries only, not into submenus, and takes the first when ids repeat.
    for (const auto& item : e.items)
      if (item->id == id) return describe(*item);
    return json::Value(nullptr);
  }
  if (name == "popup") {
    TRY_VOID(need_host());
    std::optional<std::pair<int, int>> at;
    // The position counts only when both numbers are there; with one alone the host is called as
    // if none was given.
    if (auto x = args.get_u64("x"), y = args.get_u64("y"); x && y)
      at = std::pair{static_cast<int>(*x), static_cast<int>(*y)};
    TRY_VOID(host_->popup(e, at));
    return json::Value(nullptr);
  }
  if (name == "set_as_app_menu" || name == "set_as_window_menu") {
    // Linux has no menu bar apart from the windows', so the application menu is the bar of
    // the one window.
    if (e.kind != MenuEntry::Kind::Menu) return err(std::string("only a menu can be a menu bar"));
    TRY_VOID(need_host());
    // The page gets the number of the bar it replaces, or null for the first one, and can put the
    // old bar back with it.
    json::Value previous = window_menu_ ? json::Value(window_menu_->rid) : json::Value(nullptr);
    // Shares the bar, so it stays in use after the page has closed its resource.
    window_menu_ = target;
    menus_changed();
    return previous;
  }
  if (name == "text") return json::Value(e.text);
  // In this chain a reading operation returns at once, while a changing one falls through to
  // menus_changed() at the end. A new setter must not return early, or the host keeps showing the
  // old state.
  if (name == "set_text") {
    e.text = TRY(text_arg(args, "text"));
  } else if (name == "is_enabled") {
    return json::Value(e.enabled);
  } else if (name == "set_enabled") {
    e.enabled = TRY(bool_arg(args, "enabled"));
  } else if (name == "set_accelerator") {
    // A missing accelerator clears the present one.
    e.accelerator = args.get_string("accelerator").value_or("");
  } else if (name == "is_checked" || name == "set_checked") {
    if (e.kind != MenuEntry::Kind::Check) return err(std::string("only a check entry is checked"));
    if (name == "is_checked") return json::Value(e.checked);
    e.checked = TRY(bool_arg(args, "checked"));
  } else if (name == "set_icon") {
    if (e.kind != MenuEntry::Kind::Icon) return err(std::string("only an icon entry has an icon"));
    // A missing or null icon removes the present one. A number that names no image returns here
    // with the old icon still in place.
    if (args.find("icon") && !args.find("icon")->is_null())
      e.icon = *TRY(get<Image>(args, "icon"));
    else
      e.icon.reset();
  } else {
    return err(unknown("menu", name));
  }
  menus_changed();
  return json::Value(nullptr);
}

OpResult Builtins::tray(std::string_view name, const json::Value& args) {
  // The arguments are checked in full before add(), so a refused tray icon leaves neither a
  // resource nor an entry in trays_.
  if (name == "new") {
    auto t = std::make_shared<TrayIcon>();
    t->id = args.get_string("id").value_or("");
    t->tooltip = args.get_string("tooltip").value_or("");
    t->title = args.get_string("title").value_or("");
    if (args.find("icon")) t->icon = *TRY(get<Image>(args, "icon"));
    if (args.find("menu")) t->menu = TRY(menu_arg(args, "menu"));
    // Nothing takes a number between here and add(), so the made-up id carries the icon's own rid:
    // with next_rid_ at 7 it is "tray-7" with rid 7.
    if (t->id.empty()) t->id = "tray-" + std::to_string(next_rid_);
    // Made-up ids are compared too, since the page may have chosen the same text for an earlier
    // icon.
    for (const auto& other : trays_)
      if (other->id == t->id) return err("a tray icon with the id " + t->id + " exists");
    const std::uint32_t rid = add(t);
    // A tray icon is held in resources_ for the page's number and in trays_ for lookups by id;
    // removing it has to clear both.
    trays_.push_back(t);
    if (host_) host_->tray_changed(*t);
    return json::Value::object({{"id", t->id}, {"rid", rid}});
  }
  if (name == "get_by_id" || name == "remove_by_id") {
    std::string id = TRY(text_arg(args, "id"));
    auto it = std::find_if(trays_.begin(), trays_.end(), [&](const auto& t) { return t->id == id; });
    // An unknown id is no error: removal answers false and the lookup null.
    if (it == trays_.end()) return json::Value(name == "remove_by_id" ? false : json::Value(nullptr));
    if (name == "get_by_id") return json::Value((*it)->rid);
    // The rid is read through the iterator for the host and for resources_, so the erase from
    // trays_ has to come last.
    if (host_) host_->tray_removed((*it)->rid);
    resources_.erase((*it)->rid);
    trays_.erase(it);
    return json::Value(true);
  }
  auto* held = TRY(get<std::shared_ptr<TrayIcon>>(args));
  TrayIcon& t = **held;
  if (name == "set_icon") {
    if (args.find("icon") && !args.find("icon")->is_null())
      t.icon = *TRY(get<Image>(args, "icon"));
    else
      t.icon.reset();
    // Pixels and a theme name exclude each other: setting either clears the other. When the image
    // lookup above fails, this line is not reached and the name stays.
    t.icon_name.clear();
  } else if (name == "set_native_icon") {
    // Linux's native icons are the desktop's icon theme, named as freedesktop names them.
    t.icon_name = TRY(text_arg(args, "name"));
    t.icon.reset();
  } else if (name == "set_menu") {
    if (args.find("menu") && !args.find("menu")->is_null())
      t.menu = TRY(menu_arg(args, "menu"));
    else
      t.menu.reset();
  } else if (name == "set_tooltip") {
    t.tooltip = args.get_string("tooltip").value_or("");
  } else if (name == "set_title") {
    t.title = args.get_string("title").value_or("");
  } else if (name == "set_visible") {
    t.visible = TRY(bool_arg(args, "visible"));
  } else if (name == "set_temp_dir_path") {
    std::string dir = args.get_string("path").value_or("");
    // An empty path is allowed and clears the folder; a relative one is refused.
    if (!dir.empty() && dir.front() != '/') return err("not an absolute path: " + dir);
    t.temp_dir = dir;
  } else if (name == "set_show_menu_on_left_click") {
    t.menu_on_left_click = TRY(bool_arg(args, "enabled"));
  } else if (name == "set_show_menu_on_right_click") {
    t.menu_on_right_click = TRY(bool_arg(args, "enabled"));
  } else if (name == "show_menu") {
    // Showing the menu changes nothing in the record, so this branch returns itself and skips the
    // update of the host below.
    if (!t.menu) return err(std::string("the tray icon has no menu"));
    TRY_VOID(need_host());
    TRY_VOID(host_->tray_show_menu(t));
    return json::Value(nullptr);
  } else {
    return err(unknown("tray", name));
  }
  if (host_) host_->tray_changed(t);
  return json::Value(nullptr);
}

OpResult Builtins::resource(std::string_view name, const json::Value& args) {
  // Closes a resource of whichever kind; the numbers are shared by images, menu entries and tray
  // icons, so the page need not say which it means.
  if (name != "close") return err(unknown("resource", name));
  std::uint64_t rid = TRY(number_arg(args, "rid"));
  auto it = resources_.find(static_cast<std::uint32_t>(rid));
  if (it == resources_.end() || rid > UINT32_MAX)
    return err("resource " + std::to_string(rid) + " does not exist");
  // A closed tray icon leaves the panel; a closed menu entry stays in the menus that hold it.
  if (auto* t = std::get_if<std::shared_ptr<TrayIcon>>(&it->second)) {
    // A share of its own, so the icon can be taken out of trays_ and its rid still passed to the
    // host.
    auto tray = *t;
    trays_.erase(std::remove(trays_.begin(), trays_.end(), tray), trays_.end());
    if (host_) host_->tray_removed(tray->rid);
  }
  // Last, because the tray branch still reads the record through the iterator.
  resources_.erase(it);
  return json::Value(nullptr);
}

// Looks for the entry among the resources, then inside the menus held there, then in the window
// menu. The later steps find entries whose own resource the page has closed but which a menu still
// shows.
void Builtins::menu_activated(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<MenuEntry> hit;
  if (auto it = resources_.find(rid); it != resources_.end())
    if (auto* m = std::get_if<std::shared_ptr<MenuEntry>>(&it->second)) hit = *m;
  for (auto& [_, r] : resources_) {
    if (hit) break;
    if (auto* m = std::get_if<std::shared_ptr<MenuEntry>>(&r)) hit = find_entry(**m, rid);
  }
  // Needed when the bar's resource was closed too: window_menu_ may then be its only holder.
  if (!hit && window_menu_) hit = find_entry(*window_menu_, rid);
  // A number found nowhere is ignored, and the page gets no event.
  if (!hit) return;
  // The mark is flipped before the event is queued, so a page that asks is_checked on receiving it
  // reads the new state.
  if (hit->kind == MenuEntry::Kind::Check) hit->checked = !hit->checked;
  // The event carries the id the page gave the entry, not the rid; an entry made without an id
  // reports an empty text.
  queue_.emit("menu", json::Value(hit->id));
}

void Builtins::tray_clicked(std::uint32_t rid, std::string_view click) {
  std::lock_guard lock(mutex_);
  // Searches the icons still in the tray, so a click that arrives after the icon's removal emits
  // nothing.
  for (const auto& t : trays_)
    if (t->rid == rid)
      queue_.emit("tray", json::Value::object({{"click", std::string(click)}, {"id", t->id}}));
}

}  // namespace qv::shell
