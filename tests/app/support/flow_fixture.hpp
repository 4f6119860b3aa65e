// One back end with an unlocked identity and a fake node connection that records the frames
// it is given, and a peer whose side of the session lives in the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/backend/headless.hpp"
#include "app/messaging/inbound.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/app_message.hpp"
#include "core/session/envelope.hpp"
#include "core/session/ratchet.hpp"
#include "core/session/x3dh.hpp"
#include "tests/app/support/backend_fixture.hpp"
#include "tests/support/bundle_reply.hpp"

namespace qv::testing {

// Records every frame queued on it; requests are answered from a script, in order.
class FakeLink : public NodeLink {
 public:
  // With closed set, the frame is refused and not recorded, so sent() holds only frames that the
  // link accepted.
  Result<void, std::string> send_frame(const Frame& frame) override {
    std::lock_guard lock(mutex_);
    if (closed) return err(std::string("connection closed"));
    sent_.push_back(frame);
    return {};
  }
  // Each request is logged before its reply is chosen, so requests() also shows the ones that
  // fail. Replies leave the script first in, first out. With one reply scripted and two requests
  // made, the first gets that reply and the second gets "request timeout". The list of accepted
  // kinds is ignored, so a test can script a reply of any kind.
  boost::asio::awaitable<Result<Frame, std::string>> request(Frame frame,
                                                             std::vector<FrameKind>) override {
    Result<Frame, std::string> reply = err(std::string("request timeout"));
    {
      // The lock has a block of its own so that it is released before the coroutine finishes and
      // its caller resumes.
      std::lock_guard lock(mutex_);
      requests_.push_back(frame);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    co_return reply;
  }
  void script(Result<Frame, std::string> reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  std::vector<Frame> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Unlike sent(), this empties the record, so the next call returns only the frames sent in
  // between.
  std::vector<Frame> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  std::vector<Frame> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Affects send_frame alone: request() goes on answering from the script.
  bool closed = false;

 private:
  std::mutex mutex_;
  std::vector<Frame> sent_;
  std::vector<Frame> requests_;
  std::deque<Result<Frame, std::string>> replies_;
};

// The same fill gives the same seed, which is how me() and me_seed() can name one identity without
// sharing an object.
inline Identity identity_of(std::uint8_t fill) {
  Key32 seed;
  seed.fill(fill);
  return identity_from_seed(seed).value();
}

// The other side of a conversation, kept in the test.
struct Peer {
  Identity id;
  Session session;
  std::string device;

  std::string account() const { return short_key_code(id.ik()); }

  // Runs the initiator's side against a bundle built from `them`, so the back end first learns of
  // the session from a frame this peer makes. The device is one letter from a to f repeated 64
  // times: fill 9 gives 9 % 6 = 3, hence "ddd…". Fills that differ by a multiple of 6, such as 2
  // and 8, share a device, and fill 7 is the back end's own identity.
  static Peer starting_with(const Identity& them, std::uint8_t fill, std::uint32_t opk = 1000) {
    Peer p{identity_of(fill), {}, std::string(64, static_cast<char>('a' + fill % 6))};
    p.session =
        initiate_session(p.id, prekey_bundle_from_reply(bundle_reply(them, opk)).value()).value();
    return p;
  }

  // A "msg" frame from this peer's device carrying the message.
  Frame frame(const AppMessage& m, std::string_view to_account) {
    // Must stay a named variable: the view passed to ratchet_encrypt points into its bytes.
    std::string text = serialize_app_message(m).value();
    auto env = ratchet_encrypt(session, crypto::ByteView(
                                            reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size()))
                   .value();
    Frame f = frame_with_route(new_frame(FrameKind::Msg), device, "acct:" + std::string(to_account));
    f.payload = envelope_to_msg_payload(env);
    return f;
  }
  Frame text(std::string_view body, std::string_view to, std::string* mid = nullptr) {
    AppMessage m = new_app_message(AppMessageType::ChatText, json::Value::object({{"text", body}}));
    // The id is handed out before the message is encrypted, so a test can later look the message
    // up with stored().
    if (mid) *mid = m.id;
    return frame(m, to);
  }
  // Opens a frame sent to this peer.
  std::optional<AppMessage> open(const Frame& f) {
    // Uses the same session as frame(). An undecodable envelope, a failed decryption and an
    // unparsable message all come back as nullopt, so a test can't tell them apart by the result.
    auto env = envelope_from_msg_payload(f.payload);
    if (!env) return std::nullopt;
    auto plain = ratchet_decrypt(session, *env);
    if (!plain) return std::nullopt;
    auto m = parse_app_message(*plain);
    if (!m) return std::nullopt;
    return *m;
  }
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    start();
  }
  void TearDown() override { back_.reset(); }

  // The back end comes first because connected() and open_local_store() both reach it through
  // ctx(). The folder is the same on each call, so after restart() the store is opened over what
  // the earlier run left on disk. The link is new, and frames recorded on the old one are no
  // longer reachable through link_.
  void start() {
    back_ = std::make_unique<Headless>(root_.path() / "quorvel");
    link_ = std::make_shared<FakeLink>();
    connected(true);
    auto seed = me_seed();
    ASSERT_TRUE(db::open_local_store(app(), ctx().data_dir(), seed, "me", 1).ok());
  }
  void restart() {
    // Dropped before start() makes the next one; assigning over it would build the new back end
    // while the old one still had the folder open.
    back_.reset();
    start();
  }
  // Off means that the link source yields a null link, which differs from link_->closed, where a
  // link exists but refuses frames. link_ itself is kept, so its record can still be read while
  // disconnected.
  void connected(bool on) {
    std::shared_ptr<FakeLink> l = on ? link_ : nullptr;
    ctx().link_source().set([l] { return NodeLinkPtr(l); });
  }

  // Must use the same fill as me(). Otherwise peers would start sessions with an identity that the
  // back end doesn't hold.
  static Key32 me_seed() {
    Key32 s;
    s.fill(7);
    return s;
  }
  Identity me() const { return identity_of(7); }
  std::string me_account() const { return short_key_code(me().ik()); }
  std::string me_device() {
    std::lock_guard lock(app().unlocked_identity.mutex);
    return key_fingerprint_hex(app().unlocked_identity.value->device_key.public_key);
  }

  Context& ctx() { return back_->context(); }
  App& app() { return ctx().app; }
  Answer call(std::string_view name, json::Value args = json::Value::object()) {
    return back_->invoke(name, std::move(args));
  }
  // Hands the frame to the handler and lets everything it queued run.
  void deliver(Frame f) {
    handle_relay_frame(ctx(), std::move(f));
    settle();
  }
  // Blocks until the saver has finished; deliver() ends with this so that assertions after it see
  // the stored result.
  void settle() { (void)ctx().saver().wait_saved(); }

  std::vector<Headless::Event> events_named(std::string_view name) {
    std::vector<Headless::Event> out;
    for (auto& e : back_->events())
      if (e.first == name) out.push_back(e);
    return out;
  }
  // Only remembers how many events there are. Nothing is removed, so events_named() still searches
  // them all.
  void forget_events() { seen_ = back_->events().size(); }
  std::vector<Headless::Event> new_events() {
    auto all = back_->events();
    // The bound matters after restart(), which leaves seen_ as it was. With seen_ at 5 and only 2
    // events in the new back end, the range starts at the end and is empty instead of starting
    // past it.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end()};
  }

  // The contact, made as add_contact would leave it but without the node.
  void add_contact_row(const std::string& account, const std::string& device = "") {
    // Identity first, then database: the order that conversation(), store_out() and untouched()
    // keep as well. Taking them the other way round in one place could deadlock.
    std::lock_guard a(app().unlocked_identity.mutex);
    std::lock_guard b(app().db.mutex);
    ASSERT_TRUE(db::upsert_contact(*app().db.value, account, account).ok());
    if (!device.empty()) {
      ASSERT_TRUE(db::set_contact_device_id(*app().db.value, account, device).ok());
    }
  }
  std::optional<db::MessageInfo> stored(const std::string& mid) {
    std::lock_guard lock(app().db.mutex);
    auto r = db::find_message(*app().db.value, mid);
    // A failed lookup and a missing row both give nullopt.
    return r ? *r : std::nullopt;
  }
  std::vector<db::MessageRow> conversation(const std::string& account) {
    std::lock_guard a(app().unlocked_identity.mutex);
    std::lock_guard b(app().db.mutex);
    return db::load_messages(*app().db.value, account, app().unlocked_identity.value->db_key.span())
        .value();
  }
  // Writes the row directly, so a test can start from an outgoing message in a chosen state
  // without a frame appearing on link_.
  void store_out(const std::string& account, const std::string& mid, const std::string& state,
                 const std::string& body = "hi") {
    std::lock_guard a(app().unlocked_identity.mutex);
    std::lock_guard b(app().db.mutex);
    ASSERT_TRUE(db::insert_message(*app().db.value, {mid, "out", body, state, 1}, account,
                                   app().unlocked_identity.value->db_key.span())
                    .ok());
  }

  // Declared before back_, so the folder is removed only after the back end is gone.
  TempFolder root_;
  std::unique_ptr<Headless> back_;
  std::shared_ptr<FakeLink> link_;
  std::size_t seen_ = 0;
};

}  // namespace qv::testing
