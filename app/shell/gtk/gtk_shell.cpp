/*
 * Shows the page in one GTK window and carries requests, messages and events between it and the
 * application until that window is destroyed. GtkPlatform::run opens a Window, runs the setup hook
 * and enters the GTK main loop; after that, static callbacks do the work and get the Window back
 * from their user-data pointer. Page messages go in through the bridge, and events come out of the
 * page queue, which wakes drain to run them as script. When the loop ends, the queue and host are
 * detached before the application state is released.
 */
#include "app/shell/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/shell/drag_drop.hpp"
#include "app/shell/gtk/input_order.hpp"
#include "app/shell/gtk/native_host.hpp"
#include "app/shell/page_request.hpp"

namespace qv::shell {
namespace {

// The slash ends the host part, so an address whose host merely begins with the same text as the
// origin's does not match.
const std::string kOriginPrefix = std::string(kAppOrigin) + "/";

bool is_app_uri(std::string_view uri) {
  return uri == kAppOrigin || uri.starts_with(kOriginPrefix);
}

// Every built-in size, so that the window manager and the task bar each take the one they
// draw; the program's other windows (dialogs) get the same by default.
void set_program_icon(GtkWindow* window) {
  // An image that fails to decode is left out; if none decodes, the window keeps GTK's default.
  // GTK takes its own references to the pixbufs, so the list and this function's references are
  // released at the end.
  GList* icons = nullptr;
  for (const IconFile& file : program_icon_files())
    if (auto image = decode_image(file.png)) icons = g_list_append(icons, pixbuf_of(*image));
  if (!icons) return;
  gtk_window_set_default_icon_list(icons);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// Owns the native window's state and serves as the WindowProbe handed to on_page_loaded. Its
// address is the user data of signals, idle sources and the queue's wake function, so it must
// neither move nor die while the main loop can still call them.
class Window final : public WindowProbe {
 public:
  Window(Application& app, GtkShellOptions& options) : app_(app), options_(options) {}

  // Builds everything in dependency order: web context and scheme, page bridge, webview, window,
  // native host, and last the load. Returns an empty string on success, otherwise the reason,
  // which run treats as fatal. Call it once, before any other method, since they rely on window_
  // and view_.
  std::string open() {
    const AppContext& ctx = app_.context();
    const WindowConfig& cfg = ctx.window;

    auto webview_dir = options_.data_dir / "webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (webview_dir / "data").c_str(), "base-cache-directory",
        (webview_dir / "cache").c_str(), nullptr);
    WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The scheme must be registered before the first load, because the start page itself is served
    // by on_request.
    webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), &Window::on_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver. The signal's detail and the registered name must stay the same.
    g_signal_connect(content, "script-message-received::quorvel", G_CALLBACK(&Window::on_message),
                     this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "quorvel"))
      return "cannot register the page bridge";
    std::string script =
        app_.page_api_script("(m) => window.webkit.messageHandlers.quorvel.postMessage(m)");
    // The API script goes only into top frames whose address matches this pattern, and at document
    // start, so that it is in place before the page's own scripts run.
    const std::string allow = kOriginPrefix + "*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, nullptr));
    // The view holds its own references to the context and the content manager, so the local ones
    // can go.
    g_object_unref(web);
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The same colour is given to the webview here and to the window through CSS below, so both
    // match before the page paints. A component of 51 becomes 51 / 255 = 0.2 here and "33" in the
    // CSS rule.
    GdkRGBA bg = {cfg.background[0] / 255.0, cfg.background[1] / 255.0,
                  cfg.background[2] / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Window::on_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Window::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);
    keep_input_order(view_, allow.c_str());
    connect_drops();

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, cfg.title.c_str());
    gtk_window_set_default_size(window_, cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, cfg.resizable);
    gtk_window_set_decorated(window_, cfg.decorations);
    if (cfg.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_widget_set_name(GTK_WIDGET(window_), cfg.label.c_str());
    set_program_icon(window_);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02X%02X%02X; }",
                  cfg.background[0], cfg.background[1], cfg.background[2]);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                   GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // Both ways of closing, by the user and through close(), end in this signal, and it is what
    // makes gtk_main return.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }),
                     nullptr);
    // The box holds the window's menu bar above the page, once the page sets one.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // Packed from the end and set to expand, the view takes the space that is left over and leaves
    // the start of the box free.
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // The host must be known to the built-ins before the page loads, or the page's first window
    // operations would fail for want of one.
    host_ = std::make_unique<GtkNativeHost>(app_.builtins(), window_, view_, GTK_BOX(box),
                                            cfg.label);
    app_.builtins().set_host(host_.get());

    // g_idle_add may be called from any thread, and drain then runs on the main loop's thread,
    // where WebKit and GTK must be used.
    app_.queue().set_wake([this] { g_idle_add(&Window::drain, this); });
    std::string start = kOriginPrefix + cfg.url;
    webkit_web_view_load_uri(view_, start.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }

  // Called after the loop has ended and before the state is released, so that later events
  // schedule no more drains and the built-ins no longer reach this window's host.
  void stop_queue() {
    app_.queue().set_wake({});
    app_.builtins().set_host(nullptr);
  }

  // WindowProbe
  void run(std::string body, std::function<void(std::string)> done) override {
    // The C callback takes only a pointer, so the function object moves to the heap; the
    // callback's unique_ptr takes it back and frees it on both the error and the success path.
    // `body` is the body of an async function, so it needs a `return` to give a result, and a
    // returned promise is awaited.
    auto* cb = new std::function<void(std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::string)>> done(
              static_cast<std::function<void(std::string)>*>(data));
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (!v) {
            // A leading "!" marks a failure. JSON text cannot start with that character, so the
            // receiver can tell the two apart: "return 1 + 1" yields "2", a thrown error yields
            // "!" and its message.
            std::string text = std::string("!") + (error ? error->message : "failed");
            if (error) g_error_free(error);
            (*done)(text);
            return;
          }
          char* json = jsc_value_to_json(v, 0);
          // A result without a JSON form is reported as null.
          std::string text = json ? json : "null";
          g_free(json);
          g_object_unref(v);
          (*done)(text);
        },
        cb);
  }
  std::string title() override { return gtk_window_get_title(window_); }
  // Gives 0 when the window is not realized yet or the display is not X11, as under Wayland, so
  // callers must handle 0 as "no id".
  unsigned long x_window() override {
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
    return w && GDK_IS_X11_WINDOW(w) ? gdk_x11_window_get_xid(w) : 0;
  }
  // The page's area only: the menu bar and the window's frame are not counted.
  std::pair<int, int> size() override {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    return {a.width, a.height};
  }
  // Destroying the window also destroys the view, so closed_ is set first: it stops drains that
  // are still scheduled from using the view, and makes a second call do nothing.
  void close() override {
    if (closed_) return;
    closed_ = true;
    gtk_widget_destroy(GTK_WIDGET(window_));
  }

 private:
  // Answers one request of the app scheme. The request must be finished on both paths, with an
  // error or with a response, or the page would wait for it forever.
  static void on_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<PageResponse> r;
    // Cutting off the origin leaves the path: the origin followed by "/index.html" gives
    // "/index.html", and the bare origin gives an empty path. An address outside the origin leaves
    // r empty and ends as "not found".
    if (is_app_uri(uri))
      r = resolve_page_request(self->app_.context().page_files,
                               uri.substr(std::min(uri.size(), std::string(kAppOrigin).size())));
    if (!r) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    // g_bytes_new copies the body, so the stream does not depend on r, which ends with this
    // function while WebKit may still be reading.
    GBytes* bytes = g_bytes_new(r->body.data(), r->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r->body.size()));
    webkit_uri_scheme_response_set_content_type(response, r->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace the response's own, so the content type goes in them too.
    soup_message_headers_set_content_type(headers, r->content_type.c_str(), nullptr);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The policy governs a document, so it is sent with pages and not with their scripts, styles
    // or images.
    if (r->is_page)
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  self->app_.context().content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Passes a string message from the page to the bridge and drops other types. The caller's
  // address is read from the view and not from the message, so the page cannot state its own; with
  // no address it is empty and counts as not local.
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const char* page = webkit_web_view_get_uri(self->view_);
    Caller caller;
    caller.url = page ? page : "";
    caller.local = is_app_uri(caller.url);
    caller.window_label = caller.webview_label = self->app_.context().window.label;
    self->app_.bridge().on_message(text, caller);
    g_free(text);
  }

  // One batch at a time: the next is taken once the page has run this one, so that what a page
  // slower than the back end has not taken yet waits in the queue, which bounds it.
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // Each wake adds its own idle call, so there may be more calls than batches; the surplus ones
    // leave here or at the empty batch. Leaving the events in the queue loses nothing, as
    // batch_ran schedules another drain.
    if (self->batch_running_ || self->closed_) return G_SOURCE_REMOVE;
    std::string batch = self->app_.queue().take_batch();
    if (batch.empty()) return G_SOURCE_REMOVE;
    self->batch_running_ = true;
    // The && keeps a document that has not defined the receiver from raising an error.
    std::string script = "window.__QUORVEL_RX__ && window.__QUORVEL_RX__(" + batch + ");";
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, &Window::batch_ran, self);
    return G_SOURCE_REMOVE;
  }

  static void batch_ran(GObject* source, GAsyncResult* result, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // Failure of the script is not reported, but the finish call is still needed to collect the
    // result, and a returned value must be released.
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result,
                                                                 nullptr))
      g_object_unref(v);
    // Cleared after a failure too, or no later batch would ever be sent. The queue is then checked
    // again because wakes during the run found the flag set and did nothing.
    self->batch_running_ = false;
    if (!self->app_.queue().empty()) g_idle_add(&Window::drain, self);
  }

  // Only the program's own origin is shown; a click on a web link opens the browser.
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response))
        webkit_policy_decision_ignore(decision);  // nothing is downloaded through the window
      else
        webkit_policy_decision_use(decision);
      return TRUE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Only navigation within the same window is let through; a new window is refused even for the
    // program's own pages.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // A script or redirect cannot open the browser by navigating: the navigation must count as a
    // clicked link and the address must be a web link. Anything else is only logged.
    if (webkit_navigation_action_get_navigation_type(action) ==
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        is_web_link(uri)) {
      self->options_.open_link(uri);
    } else {
      std::fprintf(stderr, "[shell] navigation refused: %s\n", uri.c_str());
    }
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // no second window; web links went to the browser in on_policy
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // A reload or a later navigation finishes again, so the flag keeps on_page_loaded to the first
    // time.
    if (event != WEBKIT_LOAD_FINISHED || self->loaded_once_) return;
    self->loaded_once_ = true;
    if (self->options_.on_page_loaded) self->options_.on_page_loaded(*self);
  }

  // File drops: the webview hands the page no paths, so drags of files are taken here and
  // given to the page as its drag events with the real paths.
  void connect_drops() {
    if (!app_.context().window.drag_drop) return;
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&Window::on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&Window::on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&Window::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&Window::on_drag_data), this);
  }

  // Checks the offered types without fetching the data, so drags of text or other content are
  // turned down before any request is sent.
  static bool carries_files(GtkWidget* widget, GdkDragContext* context) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(list, 0);
    bool files = gtk_drag_dest_find_target(widget, context, list) != GDK_NONE;
    gtk_target_list_unref(list);
    return files;
  }

  // Asynchronous: the answer arrives in on_drag_data, which tells from the drag's `dropping` flag
  // whether it serves an enter or a drop.
  void request_paths(GtkWidget* widget, GdkDragContext* context, guint time) {
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  }

  static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                 guint time, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // FALSE leaves a drag without files to the webview's own handling. Once drag_ is set, the
    // types are not looked up again.
    if (!self->drag_ && !carries_files(widget, context)) return FALSE;
    // A motion after a leave shows that the drag is still over the view, so the pending end is
    // cancelled.
    if (self->leave_source_) {
      g_source_remove(self->leave_source_);
      self->leave_source_ = 0;
    }
    if (!self->drag_) {
      self->drag_ = Drag{};
      self->request_paths(widget, context, time);
    } else if (self->drag_->entered) {
      // Sent only after "drag-enter" has gone out. Motions that come while the paths are still
      // being fetched just update the position that the enter event will report.
      self->app_.queue().emit(std::string(kDragOver), drag_payload(nullptr, x, y));
    }
    self->drag_->x = x;
    self->drag_->y = y;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
  }

  // Only notes a possible end of the drag. In the idle call, `dropping` means that a drop followed
  // and on_drag_data will finish the drag; otherwise the page gets "drag-leave", provided it was
  // told of the enter.
  static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    if (!self->drag_) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK sends a leave just before a drop: wait a turn to see which one this is.
    if (!self->leave_source_)
      self->leave_source_ = g_idle_add(
          +[](gpointer p) -> gboolean {
            auto* s = static_cast<Window*>(p);
            // Returning G_SOURCE_REMOVE ends the source, so its id is forgotten first; a later
            // motion would otherwise try to remove a source that is gone.
            s->leave_source_ = 0;
            if (s->drag_ && !s->drag_->dropping) {
              if (s->drag_->entered) s->app_.queue().emit(std::string(kDragLeave), json::Value::object());
              s->drag_.reset();
            }
            return G_SOURCE_REMOVE;
          },
          self);
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                               guint time, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    if (!self->drag_) return FALSE;
    // Set before control returns to the loop, so that the idle call queued by the preceding leave
    // keeps drag_ alive until the paths arrive.
    self->drag_->dropping = true;
    self->drag_->x = x;
    self->drag_->y = y;
    self->request_paths(widget, context, time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* data, guint, guint time, gpointer self_ptr) {
    auto* self = static_cast<Window*>(self_ptr);
    // A quick drop can have two requests open, one from the first motion and one from the drop.
    // The first answer to arrive after the drop completes it and clears drag_, and the other one
    // stops here.
    if (!self->drag_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* raw = gtk_selection_data_get_data(data);
    gint length = gtk_selection_data_get_length(data);
    std::vector<std::string> paths;
    // The length is negative when the data could not be fetched, and would become a huge size if
    // converted unchecked.
    if (raw && length > 0)
      paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw),
                                                   static_cast<std::size_t>(length)));
    Drag& d = *self->drag_;
    if (d.dropping) {
      // Dropped before the first paths came: the enter is sent now, so the page still gets an
      // enter before each drop.
      if (!d.entered)
        self->app_.queue().emit(std::string(kDragEnter), drag_payload(&paths, d.x, d.y));
      self->app_.queue().emit(std::string(kDragDrop), drag_payload(&paths, d.x, d.y));
      gtk_drag_finish(context, !paths.empty(), FALSE, time);
      self->drag_.reset();
    } else if (!d.entered) {
      d.entered = true;
      self->app_.queue().emit(std::string(kDragEnter), drag_payload(&paths, d.x, d.y));
    }
  }

  // State of one file drag: `entered` once the page has been sent "drag-enter", `dropping` once
  // the button was released. The position is the last one seen, because the data handler uses it
  // in place of the coordinates it is given.
  struct Drag {
    bool entered = false, dropping = false;
    double x = 0, y = 0;
  };

  Application& app_;
  GtkShellOptions& options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkNativeHost> host_;
  bool loaded_once_ = false, closed_ = false;
  bool batch_running_ = false;
  std::optional<Drag> drag_;
  // Id of the idle call waiting to end a drag, or 0 when none is pending, so at most one is
  // queued.
  guint leave_source_ = 0;
};

// GLib runs this from the main loop and not inside the signal handler, so GTK calls are allowed.
// Each signal has its own source, and close() tolerates a second, different one.
gboolean close_on_signal(gpointer window) {
  static_cast<Window*>(window)->close();
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkPlatform::GtkPlatform(GtkShellOptions options) : options_(std::move(options)) {
  // Filled in once here, so on_policy can call open_link without checking it. The default only
  // logs a failure to open the link.
  if (!options_.open_link)
    options_.open_link = [](std::string_view url) {
      if (auto r = open_web_link(url); !r.ok())
        std::fprintf(stderr, "[shell] %s\n", r.error().c_str());
    };
}

// Returns only when no display can be opened. Every other way out ends the process, through fatal
// or the final _exit, so a caller must not count on cleanup after this call.
std::string GtkPlatform::run(Application app) {
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display (no graphical session)";
  auto window = std::make_unique<Window>(app, options_);
  if (std::string failed = window->open(); !failed.empty()) fatal(failed);
  // The setup hook sees the configured window with its webview already made.
  if (auto setup = app.run_setup(); !setup.ok()) fatal("setup failed: " + setup.error());
  // Logging off or a kill from outside closes the window like the user does.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, &close_on_signal, window.get());
  gtk_main();
  // The loop has ended: release the state now, so that the open store finishes its last save
  // before the process ends; nothing else is done.
  window->stop_queue();
  app.release_state();
  // _exit does not flush the stdio buffers, so text still waiting in them would be lost without
  // these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace qv::shell
