/*
 * Implements the peer connection and data channel interfaces on GStreamer's webrtcbin. The factory
 * makes a pipeline holding one webrtcbin and starts it; descriptions are then made and set through
 * promises, whose outcome reaches the caller's function, and channels are either created here or
 * announced by the other side. Callbacks come on GStreamer's threads, so they work on shared state
 * objects with their own mutexes and not on the wrappers, which may be destroyed meanwhile. User
 * handlers are called after those mutexes are released, so a handler may install or replace
 * handlers itself.
 */
#include "app/transfer/gst_peer.hpp"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::rtc {

namespace {

void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// Takes over the error and frees it, so the text is copied first. The fallback covers both a
// missing error and an error without a message.
std::string take_error_text(GError* e, const char* fallback) {
  if (!e) return fallback;
  std::string text = e->message ? e->message : fallback;
  g_error_free(e);
  return text;
}

// Signal handlers get a shared reference to their state; GLib drops it when the handler is
// disconnected and no emission still runs it.
template <class State>
gulong connect(gpointer object, const char* signal, GCallback callback,
               const std::shared_ptr<State>& state) {
  // GLib carries one untyped pointer per handler, so the reference travels as a shared_ptr on the
  // heap. Nothing checks the cast back: state_of must be used with the same State as here.
  return g_signal_connect_data(
      object, signal, callback, new std::shared_ptr<State>(state),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<State>*>(data); },
      GConnectFlags(0));
}

template <class State>
State& state_of(gpointer data) {
  return **static_cast<std::shared_ptr<State>*>(data);
}

// A handler slot: set from the session, called from GStreamer's threads outside the lock.
template <class... Args>
class Slot {
 public:
  void set(std::function<void(Args...)> f) {
    std::lock_guard lock(m_);
    f_ = std::move(f);
  }
  void call(Args... args) {
    std::function<void(Args...)> f;
    {
      // The copy lets the handler run without the lock, so it can call set or clear on its own
      // slot without deadlock. It also means that a call already under way may still run the old
      // handler after clear has returned.
      std::lock_guard lock(m_);
      f = f_;
    }
    if (f) f(args...);
  }
  void clear() { set(nullptr); }

 private:
  std::mutex m_;
  std::function<void(Args...)> f_;
};

struct ChannelState {
  std::mutex m;
  std::function<void()> open_handler;
  bool open_fired = false;
  Slot<bool, std::span<const std::uint8_t>> message;
  Slot<> close;
  Slot<> low;

  // "open" counts once, whether it comes as a signal or is found on installing the handler.
  void fire_open() {
    std::function<void()> f;
    {
      std::lock_guard lock(m);
      // A signal that comes before any handler is installed leaves open_fired false, so that
      // on_open can still find the channel open and fire. Once it has fired, the second of the two
      // ways in returns here.
      if (open_fired || !open_handler) return;
      open_fired = true;
      f = std::move(open_handler);
    }
    f();
  }
};

class GstChannel final : public DataChannel {
 public:
  // Takes over one reference to the channel, which the destructor gives back; a caller that only
  // borrows the channel has to add a reference first. The handlers are given the ChannelState and
  // not this object, so a signal running during destruction still has valid state.
  explicit GstChannel(GstWebRTCDataChannel* channel) : ch_(channel), st_(std::make_shared<ChannelState>()) {
    ids_.push_back(connect(ch_, "on-open", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                             state_of<ChannelState>(d).fire_open();
                           }),
                           st_));
    ids_.push_back(connect(ch_, "on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                             state_of<ChannelState>(d).close.call();
                           }),
                           st_));
    ids_.push_back(connect(ch_, "on-error",
                           G_CALLBACK(+[](GstWebRTCDataChannel*, GError* e, gpointer d) {
                             std::fprintf(stderr, "[rtc] 数据通道错误：%s\n", e && e->message ? e->message : "?");
                             // An error is reported to the session as a close. The slot does not
                             // count its calls, so a close handler has to bear being called again
                             // when the channel then closes as well.
                             state_of<ChannelState>(d).close.call();
                           }),
                           st_));
    ids_.push_back(connect(ch_, "on-message-string",
                           G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* s, gpointer d) {
                             std::string_view text = s ? s : "";
                             state_of<ChannelState>(d).message.call(
                                 false, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size()));
                           }),
                           st_));
    ids_.push_back(connect(ch_, "on-message-data",
                           G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer d) {
                             gsize n = 0;
                             const void* p = b ? g_bytes_get_data(b, &n) : nullptr;
                             // The first argument is true for binary and false for text. The span
                             // points into the GBytes and is valid only during the call, so a
                             // handler that keeps the data must copy it.
                             state_of<ChannelState>(d).message.call(
                                 true, std::span(static_cast<const std::uint8_t*>(p), p ? n : 0));
                           }),
                           st_));
    ids_.push_back(connect(ch_, "on-buffered-amount-low",
                           G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer d) {
                             state_of<ChannelState>(d).low.call();
                           }),
                           st_));
  }

  ~GstChannel() override {
    // Disconnecting needs a live object, so it comes before the unref. It does not wait for a
    // handler that is already running; that one keeps the ChannelState alive by itself.
    for (gulong id : ids_) g_signal_handler_disconnect(ch_, id);
    g_object_unref(ch_);
  }

  void on_open(std::function<void()> handler) override {
    {
      std::lock_guard lock(st_->m);
      // Open has already been reported to an earlier handler, so a later one is neither stored nor
      // called.
      if (st_->open_fired) return;
      st_->open_handler = std::move(handler);
    }
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    // The channel may have opened before the handler was stored, and that signal will not come
    // again, so the state is read after storing. If the signal arrives at the same moment, both
    // ways call fire_open and open_fired lets one through. Reading the state first would leave a
    // gap in which the opening is missed.
    g_object_get(ch_, "ready-state", &state, nullptr);
    if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) st_->fire_open();
  }
  void on_message(std::function<void(bool, std::span<const std::uint8_t>)> handler) override {
    st_->message.set(std::move(handler));
  }
  void on_close(std::function<void()> handler) override { st_->close.set(std::move(handler)); }
  void on_buffered_low(std::function<void()> handler) override { st_->low.set(std::move(handler)); }
  void set_buffered_low_threshold(std::uint64_t bytes) override {
    // The value goes through C varargs, where its width must match the property's 64 bits exactly.
    g_object_set(ch_, "buffered-amount-low-threshold", guint64(bytes), nullptr);
  }
  std::uint64_t buffered_amount() override {
    guint64 n = 0;
    g_object_get(ch_, "buffered-amount", &n, nullptr);
    return n;
  }

  RtcResult<void> send_text(std::string_view text) override {
    // The C function needs a string that ends in a zero byte, which a string_view does not
    // promise.
    std::string s(text);
    GError* e = nullptr;
    if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &e))
      return err(take_error_text(e, "send refused"));
    return {};
  }
  RtcResult<void> send_binary(Bytes bytes) override {
    // The bytes move to the heap and GBytes points at them, so the payload is not copied again.
    // The vector is deleted with the last GBytes reference, which may be one held by the library
    // after the unref below; that is why it cannot be a local.
    auto* owned = new Bytes(std::move(bytes));
    GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
    GError* e = nullptr;
    gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, b, &e);
    g_bytes_unref(b);
    if (!ok) return err(take_error_text(e, "send refused"));
    return {};
  }
  void close() override { gst_webrtc_data_channel_close(ch_); }

 private:
  GstWebRTCDataChannel* ch_;
  std::shared_ptr<ChannelState> st_;
  std::vector<gulong> ids_;
};

struct PeerState {
  std::mutex m;
  bool gathered = false;
  std::function<void()> gathered_handler;
  Slot<std::shared_ptr<DataChannel>> data_channel;

  void fire_gathered() {
    std::function<void()> f;
    {
      std::lock_guard lock(m);
      // Set even when no handler is waiting, so that on_gathering_complete can see later that
      // gathering is over. The handler is moved out under the same lock, so it runs once even if
      // the signal repeats.
      gathered = true;
      f = std::move(gathered_handler);
      gathered_handler = nullptr;
    }
    if (f) f();
  }
};

// Calls done with the promise's outcome: the reply (possibly null) or the error text.
using PromiseDone = std::function<void(RtcResult<const GstStructure*>)>;

GstPromise* make_promise(PromiseDone done) {
  return gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        auto& done = *static_cast<PromiseDone*>(d);
        // The change function runs when the promise has already left its pending state, so this
        // wait returns at once with the result.
        GstPromiseResult r = gst_promise_wait(p);
        if (r != GST_PROMISE_RESULT_REPLIED) {
          done(err(std::string(r == GST_PROMISE_RESULT_EXPIRED ? "promise expired" : "promise interrupted")));
          return;
        }
        // The reply belongs to the promise, so `done` must take what it needs from it before
        // returning. webrtcbin also puts its failures into a reply, under the field "error", so a
        // promise that was replied to is not yet a success.
        const GstStructure* reply = gst_promise_get_reply(p);
        if (reply && gst_structure_has_field(reply, "error")) {
          GError* e = nullptr;
          gst_structure_get(reply, "error", G_TYPE_ERROR, &e, nullptr);
          done(err(take_error_text(e, "unknown error")));
          return;
        }
        done(reply);
      },
      new PromiseDone(std::move(done)), [](gpointer d) { delete static_cast<PromiseDone*>(d); });
}

// Only host candidates are wanted. libnice would also ask a router on the network for a port
// mapping, and holds gathering back until that search gives up (200 ms on each side).
void turn_off_upnp(GObject* ice) {
  // Another kind of ICE object may lack this property, and asking GObject for an unknown one logs
  // a warning, so both properties are looked up first.
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return;
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
  g_object_unref(agent);
}

GstWebRTCSDPType gst_type(SdpType t) {
  return t == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
}

// Every message on a pipeline's bus holds a reference to the element that posted it, and
// through the elements webrtcbin's ICE thread and sockets: a message that nobody releases
// keeps all of them alive after the pipeline is gone (a sync handler that drops a message
// takes it over). No main loop pops this bus, so each message is passed to the queue and the
// ones queued before it are taken off and released here; closing flushes the last.
void release_queued(GstBus* bus) {
  while (GstMessage* queued = gst_bus_pop(bus)) gst_message_unref(queued);
}

GstBusSyncReply on_bus_message(GstBus* bus, GstMessage* msg, gpointer) {
  // Runs before the new message is queued, so in a quiet moment at most the newest one is left
  // waiting. The messages taken off are not read again; errors are printed below when they are
  // posted.
  release_queued(bus);
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    std::fprintf(stderr, "[rtc] %s\n", take_error_text(e, "pipeline error").c_str());
  }
  return GST_BUS_PASS;
}

class GstPeer final : public PeerConnection {
 public:
  static RtcResult<std::shared_ptr<PeerConnection>> make(const RtcSettings& settings) {
    init_gstreamer();
    auto peer = std::shared_ptr<GstPeer>(new GstPeer);
    peer->pipeline_ = gst_pipeline_new(nullptr);
    peer->webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!peer->pipeline_ || !peer->webrtc_) {
      // The element has not been added to a bin yet, so it must be released here; after
      // gst_bin_add the pipeline owns it. A pipeline that was made is released by close when
      // `peer` goes out of scope.
      if (peer->webrtc_) gst_object_unref(peer->webrtc_);
      peer->webrtc_ = nullptr;
      return err(std::string("webrtcbin is not available"));
    }
    g_object_set(peer->webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(peer->pipeline_), peer->webrtc_);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(peer->pipeline_));
    gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    GObject* ice = nullptr;
    g_object_get(peer->webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      turn_off_upnp(ice);
      if (settings.loopback_candidates) {
        gboolean added = FALSE;
        // The signal returns a gboolean, so the emission needs a place to write it although
        // nothing reads it.
        g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      }
      g_object_unref(ice);
    }

    // Both handlers are connected before the pipeline starts, so no change of state is missed.
    // They hold the PeerState and not the peer: a reference to the peer would keep it alive
    // through its own handlers, and its destructor would never run.
    peer->ids_.push_back(connect(peer->webrtc_, "notify::ice-gathering-state",
                                 G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer d) {
                                   GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
                                   g_object_get(w, "ice-gathering-state", &s, nullptr);
                                   if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
                                     state_of<PeerState>(d).fire_gathered();
                                 }),
                                 peer->st_));
    peer->ids_.push_back(connect(peer->webrtc_, "on-data-channel",
                                 G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* ch, gpointer d) {
                                   // The signal only lends the channel, and GstChannel gives back
                                   // a reference when destroyed, so one is added here. If no
                                   // handler is set at this moment, the new wrapper is destroyed
                                   // at once and the session never sees the channel.
                                   g_object_ref(ch);
                                   state_of<PeerState>(d).data_channel.call(std::make_shared<GstChannel>(ch));
                                 }),
                                 peer->st_));

    // On failure `peer` is the last owner, so returning destroys it and close stops and releases
    // the pipeline.
    if (gst_element_set_state(peer->pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return err(std::string("the pipeline did not start"));
    return std::shared_ptr<PeerConnection>(std::move(peer));
  }

  ~GstPeer() override { close(); }

  RtcResult<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override {
    GstWebRTCDataChannel* ch = nullptr;
    // The returned channel comes with a reference for the caller, which the GstChannel takes over,
    // so none is added as in the handler for incoming channels.
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
    if (!ch) return err(std::string("webrtcbin refused the data channel"));
    return std::shared_ptr<DataChannel>(std::make_shared<GstChannel>(ch));
  }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    st_->data_channel.set(std::move(handler));
  }

  void create_offer(Made done) override { create("create-offer", "offer", SdpType::Offer, std::move(done)); }
  void create_answer(Made done) override { create("create-answer", "answer", SdpType::Answer, std::move(done)); }

  void set_local_description(SessionDescription d, Done done) override {
    set_description("set-local-description", std::move(d), std::move(done));
  }
  void set_remote_description(SessionDescription d, Done done) override {
    set_description("set-remote-description", std::move(d), std::move(done));
  }

  void on_gathering_complete(std::function<void()> handler) override {
    bool now;
    {
      std::lock_guard lock(st_->m);
      now = st_->gathered;
      // The flag is read and the handler stored under one lock, so gathering cannot finish between
      // the two and leave the handler waiting for ever. If it is already over, the handler runs at
      // once on the caller's thread.
      if (!now) st_->gathered_handler = std::move(handler);
    }
    if (now) handler();
  }

  std::optional<SessionDescription> local_description() override {
    GstWebRTCSessionDescription* d = nullptr;
    // The property read returns a copy that has to be freed here. It is null until a local
    // description has been set.
    g_object_get(webrtc_, "local-description", &d, nullptr);
    if (!d) return std::nullopt;
    SessionDescription out;
    out.type = d->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::Offer : SdpType::Answer;
    gchar* text = gst_sdp_message_as_text(d->sdp);
    out.sdp = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(d);
    return out;
  }

  void close() override {
    std::lock_guard lock(close_m_);
    // A null pipeline means closed already, so an explicit close followed by the destructor does
    // the work once. A failed make also comes through here.
    if (!pipeline_) return;
    // The handlers go first, while webrtc_ is still alive and before the stop, so that the
    // shutdown itself raises no more callbacks to the session.
    for (gulong id : ids_) g_signal_handler_disconnect(webrtc_, id);
    ids_.clear();
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    // Flushing makes the bus drop what is queued and refuse later messages, so none is left
    // holding a reference to an element.
    gst_bus_set_flushing(bus, TRUE);
    release_queued(bus);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    // The bin owned the element, so it is not released separately; this only clears a pointer that
    // is no longer valid.
    webrtc_ = nullptr;
  }

 private:
  GstPeer() : st_(std::make_shared<PeerState>()) {}

  void create(const char* signal, const char* field, SdpType type, Made done) {
    // `field` is kept as a bare pointer until the promise is answered, so callers have to pass a
    // string literal, as create_offer and create_answer do.
    GstPromise* p = make_promise([done = std::move(done), field, type](RtcResult<const GstStructure*> r) {
      if (!r) return done(err(std::move(r).error()));
      GstWebRTCSessionDescription* d = nullptr;
      // A null reply counts as success in make_promise, but here it carries no description, so it
      // ends in the error below. The structure hands out a copy, which is freed after its text has
      // been taken.
      if (*r) gst_structure_get(*r, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
      if (!d) return done(err(std::string("no description in the reply")));
      gchar* text = gst_sdp_message_as_text(d->sdp);
      SessionDescription out{type, text ? text : ""};
      g_free(text);
      gst_webrtc_session_description_free(d);
      done(std::move(out));
    });
    g_signal_emit_by_name(webrtc_, signal, nullptr, p);
    // Drops the reference from make_promise; webrtcbin holds its own until it has answered, so the
    // callback may well run after this function returns.
    gst_promise_unref(p);
  }

  void set_description(const char* signal, SessionDescription d, Done done) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp);
    // Here `done` is called before the function returns, on the caller's own thread, while the
    // outcome of a promise may come later from another thread. Callers have to cope with both.
    if (!sdp) return done(err(std::string("unreadable SDP")));
    // The description takes over `sdp`, so freeing the description at the end frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(gst_type(d.type), sdp);
    GstPromise* p = make_promise([done = std::move(done)](RtcResult<const GstStructure*> r) {
      if (!r) return done(err(std::move(r).error()));
      done({});
    });
    g_signal_emit_by_name(webrtc_, signal, desc, p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
  }

  std::mutex close_m_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::shared_ptr<PeerState> st_;
  std::vector<gulong> ids_;
};

}  // namespace

RtcResult<void> check_sdp(std::string_view sdp) {
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new(&msg) != GST_SDP_OK) return err(std::string("SDP reader unavailable"));
  GstSDPResult r = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                static_cast<guint>(sdp.size()), msg);
  // Freed before the result is looked at, so valid and invalid text release it alike; the parsed
  // message itself is not used.
  gst_sdp_message_free(msg);
  if (r != GST_SDP_OK) return err(std::string("invalid SDP text"));
  return {};
}

PeerFactory gst_peer_factory(RtcSettings settings) {
  // The settings are copied into the factory, so it can be kept and called after the caller's own
  // are gone; each call makes a separate peer with its own pipeline.
  return [settings] { return GstPeer::make(settings); };
}

}  // namespace qv::rtc
