#include "app/shell/gtk/input_order.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace qv::shell {
namespace {

// The counter lives in a script world of its own, out of the page's reach.
constexpr const char* kWorld = "quorvel-input";
constexpr const char* kCounter =
    "(() => { let n = 0; window.addEventListener('keydown', () => { n += 1; }, true);"
    " globalThis.__keysTaken = () => n; })();";
constexpr const char* kAsk = "__keysTaken()";

struct KeyStamp {
  GdkEventType type = GDK_NOTHING;
  std::uint32_t time = 0;
  std::uint16_t code = 0;
  bool operator==(const KeyStamp&) const = default;
};

// A key the page never takes (one sent while a page was being replaced) must not hold input
// for ever: when the page answers for this long without taking another key, input goes on.
constexpr gint64 kNoProgressUs = 500 * 1000;
constexpr guint kAskAgainMs = 5;

struct InputOrder {
  WebKitWebView* view = nullptr;
  GCancellable* cancel = g_cancellable_new();
  std::deque<GdkEvent*> held;
  double sent = 0;   // key presses handed to the page since its document began
  double taken = 0;  // of those, how many the page said it had taken when last asked
  bool asking = false;
  bool replaying = false;
  std::optional<double> last_answer;
  gint64 progress_at = 0;
  guint again = 0;
  // Keys let through lately: the view hands a key the page did not use back to the window,
  // which brings it here once more; such a key must pass as it is.
  std::array<KeyStamp, 32> passed{};
  std::size_t next_passed = 0;

  ~InputOrder() {
    if (again) g_source_remove(again);
    g_cancellable_cancel(cancel);
    g_object_unref(cancel);
    for (GdkEvent* e : held) gdk_event_free(e);
  }
};

KeyStamp stamp_of(const GdkEventKey* e) {
  return KeyStamp{e->type, e->time, e->hardware_keycode};
}

bool passed_before(const InputOrder& s, const KeyStamp& k) {
  for (const KeyStamp& p : s.passed)
    if (p == k) return true;
  return false;
}

void note_passed(InputOrder& s, const GdkEventKey* e) {
  s.passed[s.next_passed] = stamp_of(e);
  s.next_passed = (s.next_passed + 1) % s.passed.size();
  if (e->type == GDK_KEY_PRESS) s.sent += 1;
}

void release(InputOrder& s) {
  s.asking = false;
  s.last_answer.reset();
  std::deque<GdkEvent*> events;
  events.swap(s.held);
  s.replaying = true;
  for (GdkEvent* e : events) {
    if (e->type == GDK_KEY_PRESS || e->type == GDK_KEY_RELEASE) note_passed(s, &e->key);
    gtk_widget_event(GTK_WIDGET(s.view), e);
    gdk_event_free(e);
  }
  s.replaying = false;
}

void ask(InputOrder& s);

void on_answer(GObject* source, GAsyncResult* result, gpointer state) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;  // the view and this state are gone
  }
  auto& s = *static_cast<InputOrder*>(state);
  std::optional<double> answer;
  if (value && jsc_value_is_number(value)) answer = jsc_value_to_double(value);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // No answer (a page that is not ours, or one being replaced): nothing to wait for.
  const gint64 now = g_get_monotonic_time();
  if (answer) s.taken = *answer;
  if (!answer || *answer >= s.sent) {
    release(s);
    return;
  }
  if (!s.last_answer || *s.last_answer != *answer) {
    s.last_answer = answer;
    s.progress_at = now;
  } else if (now - s.progress_at > kNoProgressUs) {
    s.sent = *answer;  // those keys are lost; later ones are counted from here
    release(s);
    return;
  }
  s.again = g_timeout_add(
      kAskAgainMs,
      [](gpointer p) -> gboolean {
        auto& st = *static_cast<InputOrder*>(p);
        st.again = 0;
        ask(st);
        return G_SOURCE_REMOVE;
      },
      &s);
}

void ask(InputOrder& s) {
  s.asking = true;
  webkit_web_view_evaluate_javascript(s.view, kAsk, -1, kWorld, nullptr, s.cancel, &on_answer, &s);
}

void hold(InputOrder& s, GdkEvent* e) {
  s.held.push_back(gdk_event_copy(e));
  if (!s.asking) ask(s);
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer state) {
  auto& s = *static_cast<InputOrder*>(state);
  if (s.replaying || passed_before(s, stamp_of(e))) return FALSE;
  if (!s.held.empty()) {
    hold(s, reinterpret_cast<GdkEvent*>(e));
    return TRUE;
  }
  note_passed(s, e);
  return FALSE;
}

gboolean on_button(GtkWidget*, GdkEventButton* e, gpointer state) {
  auto& s = *static_cast<InputOrder*>(state);
  if (s.replaying || (s.held.empty() && s.taken >= s.sent)) return FALSE;
  hold(s, reinterpret_cast<GdkEvent*>(e));
  return TRUE;
}

}  // namespace

void keep_input_order(WebKitWebView* view, const char* allowed_origin) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const char* allow_list[] = {allowed_origin, nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kCounter, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  auto* state = new InputOrder;
  state->view = view;
  g_object_set_data_full(G_OBJECT(view), "quorvel-input-order", state,
                         [](gpointer p) { delete static_cast<InputOrder*>(p); });
  g_signal_connect(view, "key-press-event", G_CALLBACK(&on_key), state);
  g_signal_connect(view, "key-release-event", G_CALLBACK(&on_key), state);
  g_signal_connect(view, "button-press-event", G_CALLBACK(&on_button), state);
  g_signal_connect(view, "button-release-event", G_CALLBACK(&on_button), state);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                     // A new document counts its keys from nought.
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto& st = *static_cast<InputOrder*>(p);
                     st.sent = st.taken = 0;
                   }),
                   state);
}

}  // namespace qv::shell
