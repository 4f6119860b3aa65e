/*
 * Carries out window, webview, menu and tray requests through GTK 3 and WebKitGTK. A named request
 * enters at window_op, which checks the label and hands the rest to window_query or webview_op;
 * the answer is JSON or an error text. Popups, the menu bar and tray menus are all built by fill
 * and build_item, which call each other for submenus and put shortcuts into the window's one
 * accelerator group. A chosen item either reports its rid to Builtins or runs an editing command
 * in the view. Trays are kept by rid, and tray_changed has to create one before tray_show_menu can
 * open its menu.
 */
#include "app/shell/gtk/native_host.hpp"

#include <cctype>
#include <cmath>

namespace qv::shell {
namespace {

// Callers pass whole logical units times a GTK scale factor, which is a whole number too, so the
// rounding merely turns a double into an integer: 640 at scale 2 becomes 1280.
json::Value point(double x, double y) {
  return json::Value::object({{"x", static_cast<std::int64_t>(std::lround(x))},
                              {"y", static_cast<std::int64_t>(std::lround(y))}});
}

json::Value extent(double w, double h) {
  return json::Value::object({{"height", static_cast<std::int64_t>(std::lround(h))},
                              {"width", static_cast<std::int64_t>(std::lround(w))}});
}

// Positions and sizes go to the page in the display's own pixels.
json::Value monitor_record(GdkMonitor* m) {
  // GDK may find no monitor, and the page then gets null instead of a record.
  if (!m) return json::Value(nullptr);
  // Geometry and work area come in logical units and are multiplied by this monitor's own scale,
  // so a 1920 by 1080 area at scale 2 is reported as 3840 by 2160.
  const double scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, work;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  const char* model = gdk_monitor_get_model(m);
  return json::Value::object(
      {{"name", model ? json::Value(model) : json::Value(nullptr)},
       {"position", point(g.x * scale, g.y * scale)},
       {"scale_factor", scale},
       {"size", extent(g.width * scale, g.height * scale)},
       {"work_area", json::Value::object({{"position", point(work.x * scale, work.y * scale)},
                                          {"size", extent(work.width * scale, work.height * scale)}})}});
}

// "Ctrl+Shift+K" -> "<Control><Shift>k", which gtk_accelerator_parse reads.
std::string gtk_accelerator(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The bound is inclusive so that a text ending in "+" gets one more round with an empty key
  // part: "Ctrl+" gives "<Control>". An empty text gives an empty result.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A lone "+" as the key ("Ctrl++") ends the text.
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    std::string lower;
    for (char c : part) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (plus == std::string_view::npos) {
      // The part after the last "+" is the key. A single character is put in lower case, while a
      // longer name such as "F5" or "Left" keeps its spelling, because GDK key names are
      // case-sensitive.
      out += lower.size() == 1 ? lower : part;
      break;
    }
    // "CmdOrCtrl" means Control here, but plain "Cmd" means Super. A modifier not in these lists
    // keeps its own name in brackets, so "Mod5+K" becomes "<Mod5>k".
    if (lower == "ctrl" || lower == "control" || lower == "cmdorctrl" || lower == "commandorcontrol")
      out += "<Control>";
    else if (lower == "shift")
      out += "<Shift>";
    else if (lower == "alt" || lower == "option")
      out += "<Alt>";
    else if (lower == "super" || lower == "meta" || lower == "cmd" || lower == "command")
      out += "<Super>";
    else
      out += "<" + part + ">";
    start = plus + 1;
  }
  return out;
}

// Separators never get here, since build_item returns them earlier. The last line takes every name
// not listed above it, so a new predefined item needs its own case here.
const char* editing_command(const std::string& what) {
  if (what == "copy") return WEBKIT_EDITING_COMMAND_COPY;
  if (what == "cut") return WEBKIT_EDITING_COMMAND_CUT;
  if (what == "paste") return WEBKIT_EDITING_COMMAND_PASTE;
  if (what == "undo") return WEBKIT_EDITING_COMMAND_UNDO;
  if (what == "redo") return WEBKIT_EDITING_COMMAND_REDO;
  return WEBKIT_EDITING_COMMAND_SELECT_ALL;
}

// What an item needs when it is chosen. The rid and the predefined name are copies, so the handler
// doesn't depend on the MenuEntry staying alive after the widget is built.
struct Activation {
  GtkNativeHost* host;
  Builtins* builtins;
  WebKitWebView* view;
  std::uint32_t rid;
  std::string predefined;
};

}  // namespace

// The caller owns the returned pixbuf and must unref it. The pixels are four bytes each with no
// padding between rows, so a 16 by 16 image has rows of 64 bytes and needs 1024 bytes in all.
GdkPixbuf* pixbuf_of(const Image& image) {
  // g_bytes_new copies the pixels and the pixbuf takes its own reference to that copy, so the
  // image may go away and the local reference can be dropped at once.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                static_cast<int>(image.width),
                                                static_cast<int>(image.height),
                                                static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return pixbuf;
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // GtkStatusIcon: GTK 3's own tray icon, kept for X11 panels
struct GtkNativeHost::Tray {
  GtkStatusIcon* icon = nullptr;
  // Kept because the menu widget is built anew from these entries each time it is shown.
  std::shared_ptr<const MenuEntry> menu;
  // Whether a left or a right click opens the menu; the click itself is reported to Builtins in
  // either case.
  bool left = true, right = true;
  GtkWidget* open_menu = nullptr;
  ~Tray() {
    if (open_menu) gtk_widget_destroy(open_menu);
    if (icon) g_object_unref(icon);
  }
};
G_GNUC_END_IGNORE_DEPRECATIONS

GtkNativeHost::GtkNativeHost(Builtins& builtins, GtkWindow* window, WebKitWebView* view,
                             GtkBox* bar_box, std::string label)
    : builtins_(builtins),
      window_(window),
      view_(view),
      bar_box_(bar_box),
      label_(std::move(label)),
      accels_(gtk_accel_group_new()) {
  // The window takes its own reference to the group; the one from the constructor stays with this
  // object until the destructor drops it.
  gtk_window_add_accel_group(window_, accels_);
}

GtkNativeHost::~GtkNativeHost() {
  // Trays go while the host is still whole: their click handlers point back to it, and the items
  // of a tray menu have their shortcuts in the accelerator group.
  trays_.clear();
  g_object_unref(accels_);
}

// These calls give the versions of the libraries loaded at run time, which can be newer than the
// headers the program was built with.
std::string GtkNativeHost::shell_version() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version()) + ", GTK " +
         std::to_string(gtk_get_major_version()) + "." + std::to_string(gtk_get_minor_version()) +
         "." + std::to_string(gtk_get_micro_version());
}

OpResult GtkNativeHost::window_op(std::string_view op, const json::Value& args) {
  const bool webview = op.starts_with("webview.");
  // "window.title" leaves "title" and "webview.size" leaves "size". With no dot, find gives npos,
  // adding 1 wraps to 0, and the whole text is taken as the name.
  std::string_view name = op.substr(op.find('.') + 1);
  // The two listing requests are answered before the label check, so they work whatever label
  // comes with them.
  if (name == "get_all_windows") return json::Value::array({json::Value(label_)});
  if (name == "get_all_webviews")
    return json::Value::array(
        {json::Value::object({{"label", label_}, {"window_label", label_}})});
  // A request without a label means this window. There is only one, so any other label is an
  // error.
  const std::string label = args.get_string("label").value_or(label_);
  if (label != label_)
    return err(std::string(webview ? "webview " : "window ") + label + " does not exist");
  if (webview) return webview_op(name, args);
  if (name == "monitor_from_point") {
    auto x = args.find("x") ? args.find("x")->as_f64() : std::nullopt;
    auto y = args.find("y") ? args.find("y")->as_f64() : std::nullopt;
    if (!x || !y) return err(std::string("missing number arguments \"x\" and \"y\""));
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    // The page's pixels are divided by the window's scale because GDK expects logical units: x =
    // 3000 at scale 2 asks for 1500. For a point outside every monitor GDK picks one close by.
    return monitor_record(gdk_display_get_monitor_at_point(
        gdk_display_get_default(), static_cast<int>(*x / scale), static_cast<int>(*y / scale)));
  }
  if (name == "toggle_maximize") {
    if (!gtk_window_get_resizable(window_)) return err(std::string("the window is not maximisable"));
    // Both calls merely ask the window manager, which may act later or not at all, so an
    // is_maximized query straight after this one can still give the old state.
    if (gtk_window_is_maximized(window_))
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
    return json::Value(nullptr);
  }
  if (name == "start_dragging") {
    // The drag follows the pointer from where it is now, with the main button held.
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err(std::string("there is no pointer to drag with"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The pointer position is already in the logical root coordinates that GTK wants here, so it
    // is not scaled as the cursor_position answer is.
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
    return json::Value(nullptr);
  }
  return window_query(name);
}

OpResult GtkNativeHost::window_query(std::string_view name) {
  GtkWidget* w = GTK_WIDGET(window_);
  GdkWindow* gdk = gtk_widget_get_window(w);
  const double scale = gtk_widget_get_scale_factor(w);
  // Before the window is realized there is no GdkWindow and the state is empty, so fullscreen,
  // minimized and always-on-top all read as false instead of failing.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  if (name == "scale_factor") return json::Value(scale);
  if (name == "inner_position" || name == "outer_position") {
    if (!gdk) return err(std::string("the window is not shown"));
    if (name == "inner_position") {
      int x = 0, y = 0;
      // The origin is that of the window's own surface, while the frame extents used for the outer
      // position and size also take in the window manager's border and title bar.
      gdk_window_get_origin(gdk, &x, &y);
      return point(x * scale, y * scale);
    }
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return point(frame.x * scale, frame.y * scale);
  }
  if (name == "inner_size") {
    int width = 0, height = 0;
    // GTK knows this size even without a GdkWindow, so inner_size needs no check that the window
    // is shown, unlike outer_size.
    gtk_window_get_size(window_, &width, &height);
    return extent(width * scale, height * scale);
  }
  if (name == "outer_size") {
    if (!gdk) return err(std::string("the window is not shown"));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return extent(frame.width * scale, frame.height * scale);
  }
  if (name == "is_fullscreen") return json::Value((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (name == "is_minimized") return json::Value((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (name == "is_maximized") return json::Value(gtk_window_is_maximized(window_) != FALSE);
  if (name == "is_always_on_top") return json::Value((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (name == "is_focused") return json::Value(gtk_window_is_active(window_) != FALSE);
  if (name == "is_decorated") return json::Value(gtk_window_get_decorated(window_) != FALSE);
  // GTK lets a window be maximised exactly when it may be resized; minimising is always offered.
  if (name == "is_resizable" || name == "is_maximizable")
    return json::Value(gtk_window_get_resizable(window_) != FALSE);
  if (name == "is_minimizable") return json::Value(true);
  if (name == "is_closable") return json::Value(gtk_window_get_deletable(window_) != FALSE);
  if (name == "is_visible") return json::Value(gtk_widget_is_visible(w) != FALSE);
  if (name == "is_enabled") return json::Value(gtk_widget_is_sensitive(w) != FALSE);
  if (name == "title") {
    const char* title = gtk_window_get_title(window_);
    return json::Value(title ? title : "");
  }
  if (name == "current_monitor") {
    // A window not yet shown is on no monitor, which is answered with null and not with an error.
    if (!gdk) return json::Value(nullptr);
    return monitor_record(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk));
  }
  if (name == "primary_monitor") {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // X servers without a marked primary output have their first monitor as the main one.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return monitor_record(m);
  }
  if (name == "available_monitors") {
    GdkDisplay* d = gdk_display_get_default();
    json::Value list = json::Value::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      list.push(monitor_record(gdk_display_get_monitor(d, i)));
    return list;
  }
  if (name == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err(std::string("there is no pointer"));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return point(x * scale, y * scale);
  }
  if (name == "theme") {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    // g_object_get writes through these pointers, so dark has to be a gboolean and not a bool. The
    // theme name it returns is a new copy, freed below.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme, nullptr);
    std::string theme_name = theme ? theme : "";
    g_free(theme);
    // The explicit preference for dark wins; otherwise the theme name decides. "Adwaita-dark" and
    // "Adwaita:dark" count as dark whatever their case, whereas "Arc-Darker" has neither ending
    // and counts as light.
    if (!dark) {
      for (char& c : theme_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      dark = theme_name.ends_with("-dark") || theme_name.ends_with(":dark");
    }
    return json::Value(dark ? "dark" : "light");
  }
  return err("operation window." + std::string(name) + " is not known");
}

OpResult GtkNativeHost::webview_op(std::string_view name, const json::Value&) {
  GtkWidget* v = GTK_WIDGET(view_);
  const double scale = gtk_widget_get_scale_factor(v);
  if (name == "position") {
    int x = 0, y = 0;
    // This is the view's top left corner measured inside the window, so widgets laid out above the
    // view add to y.
    gtk_widget_translate_coordinates(v, GTK_WIDGET(window_), 0, 0, &x, &y);
    return point(x * scale, y * scale);
  }
  if (name == "size") {
    return extent(gtk_widget_get_allocated_width(v) * scale,
                  gtk_widget_get_allocated_height(v) * scale);
  }
  if (name == "toggle_devtools") {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (inspector_open_) {
      webkit_web_inspector_close(inspector);
    } else {
      // WebKit offers the inspector only with developer extras on, so the setting comes before the
      // show call. It stays on after the inspector is closed.
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
      webkit_web_inspector_show(inspector);
    }
    inspector_open_ = !inspector_open_;
    return json::Value(inspector_open_);
  }
  return err("operation webview." + std::string(name) + " is not known");
}

// Returns a new, still hidden widget that the menu shell takes over when fill appends it. An Icon
// entry without an image falls through to a plain text item.
GtkWidget* GtkNativeHost::build_item(const MenuEntry& e) {
  using Kind = MenuEntry::Kind;
  if (e.kind == Kind::Separator || (e.kind == Kind::Predefined && e.predefined == "separator"))
    return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (e.kind == Kind::Check) {
    item = gtk_check_menu_item_new_with_mnemonic(e.text.c_str());
    // Must stay ahead of the signal connection below: changing the check state emits "activate",
    // and a connected handler would report a choice that nobody made.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
  } else if (e.kind == Kind::Icon && e.icon) {
    item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GdkPixbuf* pixbuf = pixbuf_of(*e.icon);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(pixbuf, 16, 16, GDK_INTERP_BILINEAR);
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
    g_object_unref(small);
    g_object_unref(pixbuf);
    GtkWidget* text = gtk_accel_label_new(e.text.c_str());
    gtk_label_set_use_underline(GTK_LABEL(text), TRUE);
    // An item filled with a box of its own has no built-in label to show the shortcut, so this
    // label is told whose accelerator to display.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), item);
    gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    item = gtk_menu_item_new_with_mnemonic(e.text.c_str());
  }
  gtk_widget_set_sensitive(item, e.enabled);
  if (!e.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(gtk_accelerator(e.accelerator).c_str(), &key, &mods);
    // A key of 0 means GTK could not read the shortcut. The item is then built without one and can
    // still be chosen from the menu.
    if (key) gtk_widget_add_accelerator(item, "activate", accels_, key, mods, GTK_ACCEL_VISIBLE);
  }
  if (e.kind == Kind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(sub), accels_);
    fill(GTK_MENU_SHELL(sub), e);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    // A submenu's parent returns before the handler is connected, so only items without a submenu
    // ever report a rid or run a command.
    return item;
  }
  auto* act = new Activation{this, &builtins_, view_, e.rid, e.predefined};
  // The closure owns the Activation and deletes it when the item is destroyed, so rebuilding a
  // menu leaves none behind.
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* a = static_cast<Activation*>(data);
        if (!a->predefined.empty())
          webkit_web_view_execute_editing_command(a->view, editing_command(a->predefined));
        else
          a->builtins->menu_activated(a->rid);
      }),
      act, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
      GConnectFlags{});
  return item;
}

// Keeps the order of the entries and goes down into submenus through build_item. The items are not
// visible yet; whoever builds the outermost menu calls gtk_widget_show_all afterwards.
void GtkNativeHost::fill(GtkMenuShell* shell, const MenuEntry& menu) {
  for (const auto& entry : menu.items) gtk_menu_shell_append(shell, build_item(*entry));
}

Result<void, std::string> GtkNativeHost::popup(const MenuEntry& menu,
                                               std::optional<std::pair<int, int>> at) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view_));
  if (!gdk) return err(std::string("the window is not shown"));
  // The previous popup lives on after it closes and is destroyed only when the next one is asked
  // for, so at most one exists at a time.
  if (popup_) gtk_widget_destroy(popup_);
  popup_ = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(popup_), accels_);
  gtk_menu_attach_to_widget(GTK_MENU(popup_), GTK_WIDGET(view_), nullptr);
  fill(GTK_MENU_SHELL(popup_), menu);
  gtk_widget_show_all(popup_);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // The menu's top left corner is set on a one-pixel rectangle in the view's logical coordinates:
  // the given point, else the pointer's position, else the view's corner.
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    rect.x = at->first;
    rect.y = at->second;
  } else if (pointer) {
    gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
  }
  // A call from the page comes with no input event of GTK's, and a menu needs one to take the
  // pointer: it gets a press of the context button, as a right click would give it.
  GdkEvent* trigger = gtk_get_current_event();
  if (!trigger) {
    trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops a reference to the event's window, so the event must hold one of its
    // own; without it the view's window would lose a reference with each popup.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.time = gtk_get_current_event_time();
    if (pointer) gdk_event_set_device(trigger, pointer);
  }
  gtk_menu_popup_at_rect(GTK_MENU(popup_), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  // Whether it came from gtk_get_current_event, which returns a copy, or was made above, the event
  // belongs to this function.
  gdk_event_free(trigger);
  return {};
}

void GtkNativeHost::set_window_menu(std::shared_ptr<const MenuEntry> menu) {
  // The bar is never updated in place: the old one is destroyed and a new one built from the
  // entries. A null menu just removes the bar.
  if (bar_) {
    gtk_widget_destroy(bar_);
    bar_ = nullptr;
  }
  if (!menu) return;
  bar_ = gtk_menu_bar_new();
  fill(GTK_MENU_SHELL(bar_), *menu);
  gtk_box_pack_start(bar_box_, bar_, FALSE, FALSE, 0);
  // Packing puts the bar behind the children already in the box, so it is then moved to the first
  // place.
  gtk_box_reorder_child(bar_box_, bar_, 0);
  gtk_widget_show_all(bar_);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void GtkNativeHost::show_tray_menu(Tray& tray) {
  if (!tray.menu) return;
  // The old widget is replaced at each opening, so the menu shows the entries last given to
  // tray_changed. A tray without a menu has already returned.
  if (tray.open_menu) gtk_widget_destroy(tray.open_menu);
  tray.open_menu = gtk_menu_new();
  fill(GTK_MENU_SHELL(tray.open_menu), *tray.menu);
  gtk_widget_show_all(tray.open_menu);
  gtk_menu_popup(GTK_MENU(tray.open_menu), nullptr, nullptr, gtk_status_icon_position_menu,
                 tray.icon, 0, gtk_get_current_event_time());
}

void GtkNativeHost::tray_changed(const TrayIcon& t) {
  // The lookup makes an empty slot for a new rid. The icon and its handlers are created just that
  // once; later calls for the same rid only refresh the properties below.
  auto& slot = trays_[t.rid];
  if (!slot) {
    slot = std::make_unique<Tray>();
    slot->icon = gtk_status_icon_new();
    // Handlers carry the rid and not a Tray pointer, and look the tray up at each click, so a
    // click for a removed tray finds nothing and is dropped.
    struct Click {
      GtkNativeHost* host;
      std::uint32_t rid;
    };
    auto on_click = +[](GtkStatusIcon*, gpointer data) {
      auto* c = static_cast<Click*>(data);
      auto it = c->host->trays_.find(c->rid);
      if (it == c->host->trays_.end()) return;
      c->host->builtins_.tray_clicked(c->rid, "left");
      if (it->second->left) c->host->show_tray_menu(*it->second);
    };
    auto on_menu = +[](GtkStatusIcon*, guint, guint, gpointer data) {
      auto* c = static_cast<Click*>(data);
      auto it = c->host->trays_.find(c->rid);
      if (it == c->host->trays_.end()) return;
      c->host->builtins_.tray_clicked(c->rid, "right");
      if (it->second->right) c->host->show_tray_menu(*it->second);
    };
    auto release = +[](gpointer data, GClosure*) { delete static_cast<Click*>(data); };
    // Each connection gets its own Click because each closure deletes its data; a shared one would
    // be deleted twice.
    g_signal_connect_data(slot->icon, "activate", G_CALLBACK(on_click), new Click{this, t.rid},
                          release, GConnectFlags{});
    g_signal_connect_data(slot->icon, "popup-menu", G_CALLBACK(on_menu), new Click{this, t.rid},
                          release, GConnectFlags{});
  }
  Tray& tray = *slot;
  // The image comes first, then the icon name, then the program's default icon.
  if (t.icon) {
    GdkPixbuf* p = pixbuf_of(*t.icon);
    gtk_status_icon_set_from_pixbuf(tray.icon, p);
    g_object_unref(p);
  } else if (!t.icon_name.empty()) {
    gtk_status_icon_set_from_icon_name(tray.icon, t.icon_name.c_str());
  } else if (GList* icons = gtk_window_get_default_icon_list()) {
    // Without an icon of its own the tray shows the program's.
    GList* last = g_list_last(icons);
    gtk_status_icon_set_from_pixbuf(tray.icon, GDK_PIXBUF(last->data));
    // Only the list nodes are freed: GTK hands over the list but keeps its references to the
    // pixbufs in it.
    g_list_free(icons);
  }
  gtk_status_icon_set_tooltip_text(tray.icon, t.tooltip.empty() ? nullptr : t.tooltip.c_str());
  gtk_status_icon_set_title(tray.icon, t.title.c_str());
  gtk_status_icon_set_visible(tray.icon, t.visible);
  // A menu that is already open keeps its old entries; the new ones appear the next time it is
  // shown.
  tray.menu = t.menu;
  tray.left = t.menu_on_left_click;
  tray.right = t.menu_on_right_click;
}
G_GNUC_END_IGNORE_DEPRECATIONS

void GtkNativeHost::tray_removed(std::uint32_t rid) { trays_.erase(rid); }

// Fails only for a rid without a tray. A tray that has no menu opens nothing and still counts as
// success.
Result<void, std::string> GtkNativeHost::tray_show_menu(const TrayIcon& t) {
  auto it = trays_.find(t.rid);
  if (it == trays_.end()) return err(std::string("the tray icon is not shown"));
  show_tray_menu(*it->second);
  return {};
}

}  // namespace qv::shell
