// Every sealing site with saves that fail: nothing leaves, a command fails with the store's
// text, and after a restart no frame the node saw carries a ratchet header (dh, n) twice.
// Also the saver's decisions, with a clock of the test's own, and saves counted per text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/messaging/outbox.hpp"
#include "app/state/store_saver.hpp"
#include "core/protocol/payloads.hpp"
#include "tests/app/store/store_fixture.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;

class Outbox : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    peer_ = std::make_unique<Peer>(Peer::starting_with(me(), 1));
    add_contact_row(peer_->account(), peer_->device);
    // The peer's first text starts the session on this side.
    deliver(peer_->text("hello", me_account()));
    keep(link_->take());
  }
  Peer& peer() { return *peer_; }

  // Saves fail as on a full disk; the files keep what was saved last.
  void block_saves() { full_.emplace(); }
  void unblock_saves() { full_.reset(); }
  std::optional<qv::testing::FullDisk> full_;

  void keep(const std::vector<Frame>& frames) {
    for (const auto& f : frames) seen_.push_back(f);
  }
  std::vector<Frame> msgs(const std::vector<Frame>& frames) {
    std::vector<Frame> out;
    for (const auto& f : frames)
      if (f.kind == FrameKind::Msg) out.push_back(f);
    return out;
  }
  Answer send(const std::string& text) {
    return call("send_text", Value::object({{"accountId", peer().account()}, {"text", text}}));
  }
  std::size_t saves() { return ctx().saver().saves_written(); }

  // Restarts the back end while saves still fail, then lets them succeed again.
  void restart_blocked() {
    back_.reset();
    unblock_saves();
    start();
  }
  // Waits until the work queued so far has run, without asking for a save.
  void in_order() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    ctx().saver().in_turn([done] { done->set_value(); });
    f.get();
  }

  std::unique_ptr<Peer> peer_;
  std::vector<Frame> seen_;
  std::string pending_;
};

TEST_F(Outbox, FailedSavesSendNothingAndNoHeaderRepeatsAfterARestart) {
  constexpr const char* kFull = "No space left on device (os error 28)";
  struct Site {
    const char* name;
    std::function<void()> before;                     // with saves working
    std::function<std::optional<std::string>()> run;  // a command's error, if any
  } sites[] = {
      {"send_text", {}, [this] { return send("lost").error(); }},
      {"send_control typing", {},
       [this] {
         return call("send_control", Value::object({{"accountId", peer().account()},
                                                      {"kind", "typing"}}))
             .error();
       }},
      {"mark_read",
       [this] {
         std::string mid;
         deliver(peer().text("read me", me_account(), &mid));
         keep(link_->take());
         pending_ = mid;
       },
       [this] {
         return call("mark_read",
                       Value::object({{"accountId", peer().account()}, {"mid", pending_}}))
             .error();
       }},
      {"automatic receipt", {},
       [this]() -> std::optional<std::string> {
         deliver(peer().text("unsaved", me_account()));
         return std::nullopt;
       }},
      {"resend of queued texts",
       [this] {
         auto a = send("to an absent contact");
         ASSERT_TRUE(a.ok()) << a.error();
         keep(link_->take());
         Frame e = new_frame(FrameKind::Err);
         e.payload = Value::object({{"ref_mid", *a->get_string("mid")}, {"code", "E_OFFLINE"}});
         deliver(e);
       },
       [this]() -> std::optional<std::string> {
         Frame online = new_frame(FrameKind::PresencePub);
         online.payload = Value::object({{"account_id", peer().account()}, {"online", true}});
         deliver(online);
         return std::nullopt;
       }},
      {"file signal",
       {},
       [this]() -> std::optional<std::string> {
         AppMessage m = new_app_message(AppMessageType::RtcSignal, Value::object({{"k", "v"}}));
         auto r = boost::asio::co_spawn(ctx().io(), seal_and_send(ctx(), peer().account(), m),
                                        boost::asio::use_future)
                      .get();
         return r.ok() ? std::string() : r.error();
       }},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.name);
    if (site.before) site.before();
    block_saves();
    ::testing::internal::CaptureStderr();
    const auto error = site.run();
    settle();
    EXPECT_TRUE(msgs(link_->sent()).empty());
    EXPECT_TRUE(link_->sent().empty()) << "nothing is acknowledged either";
    keep(link_->take());
    if (error) {
      EXPECT_EQ(*error, kFull);
    }
    // Restarted while the disk is still full, then with room again.
    restart_blocked();
    ::testing::internal::GetCapturedStderr();
    auto after = send("after the restart");
    ASSERT_TRUE(after.ok()) << after.error();
    keep(link_->take());
  }

  std::set<std::pair<std::string, std::uint32_t>> headers;
  std::size_t frames = 0;
  for (const Frame& f : msgs(seen_)) {
    if (f.from && *f.from == peer().device) continue;
    auto env = envelope_from_msg_payload(f.payload);
    ASSERT_TRUE(env.ok());
    const RatchetHeader& h = envelope_ratchet_header(*env);
    ++frames;
    EXPECT_TRUE(headers.insert({base64_encode(h.dh.data(), h.dh.size()), h.n}).second)
        << "header (dh, " << h.n << ") sealed twice";
  }
  EXPECT_GE(frames, std::size(sites));
}

// A text whose send failed is "queued", never shown as sent by a later save, and goes out once
// the contact is next seen online; an "E_OFFLINE" that comes after the online notice still
// leads to a resend.
TEST_F(Outbox, FailedAndRefusedTextsAreQueuedAndResent) {
  link_->closed = true;
  auto lost = send("while the connection ends");
  ASSERT_FALSE(lost.ok());
  link_->closed = false;
  const std::string mid = conversation(peer().account()).back().mid;
  EXPECT_EQ(stored(mid)->state, "queued");
  settle();
  restart();
  EXPECT_EQ(stored(mid)->state, "queued");

  Frame online = new_frame(FrameKind::PresencePub);
  online.payload = Value::object({{"account_id", peer().account()}, {"online", true}});
  deliver(online);
  auto sent = msgs(link_->take());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mid, mid);

  // The node still finds the contact away: the text is tried again after a short back-off.
  Frame refused = new_frame(FrameKind::Err);
  refused.payload = Value::object({{"ref_mid", mid}, {"code", "E_OFFLINE"}});
  deliver(refused);
  std::vector<Frame> again;
  for (int i = 0; i < 400 && again.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    again = msgs(link_->take());
  }
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].mid, mid);
  // The back-off grows for Presence::kGrowingRetries tries after coming online, then stays at
  // its longest, one try at a time.
  std::vector<std::chrono::milliseconds> delays;
  for (int i = 0; i < 2 * Presence::kGrowingRetries; ++i) {
    auto d = ctx().presence().next_retry(peer().account());
    ASSERT_TRUE(d);
    EXPECT_FALSE(ctx().presence().next_retry(peer().account())) << "a resend is already due";
    delays.push_back(*d);
    ctx().presence().retry_ran(peer().account());
  }
  for (std::size_t i = 1; i + 1 < static_cast<std::size_t>(Presence::kGrowingRetries); ++i)
    EXPECT_GT(delays[i], delays[i - 1]);
  for (std::size_t i = Presence::kGrowingRetries - 1; i < delays.size(); ++i)
    EXPECT_EQ(delays[i], Presence::kLongestRetry);
  // Coming online again starts the count anew.
  Frame offline = new_frame(FrameKind::PresencePub);
  offline.payload = Value::object({{"account_id", peer().account()}, {"online", false}});
  deliver(offline);
  deliver(online);
  EXPECT_EQ(msgs(link_->take()).size(), 1u);
  EXPECT_EQ(ctx().presence().next_retry(peer().account()), Presence::kFirstRetry);
}

// No store open: an incoming text is not acknowledged and nothing is sealed.
TEST_F(Outbox, WithNoStoreOpenNothingIsAcknowledgedOrSent) {
  ::testing::internal::CaptureStderr();
  {
    std::lock_guard a(app().unlocked_identity.mutex);
    // A change made while the store was open and left for the saver when it closed: its save
    // finds no store.
    auto change = ctx().change_store();
    db::close_store(std::move(*app().db.value));
    app().db.value.reset();
  }
  deliver(peer().text("into nothing", me_account()));
  EXPECT_TRUE(link_->sent().empty());
  auto sent = send("from nothing");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "本地库未打开");
  auto saved = ctx().saver().wait_saved();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "本地库未打开");
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(link_->sent().empty());
}

// One whole-image save per text on each side of a conversation: the text's own, with the
// state changes that follow riding the idle save.
TEST_F(Outbox, OneSavePerTextOnEachSide) {
  constexpr int kTexts = 5;
  // No idle save comes between, however slow the machine.
  ctx().saver().set_idle_save(std::chrono::hours(1));
  const std::size_t before = saves();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_TRUE(send("out " + std::to_string(i)).ok());
    for (const Frame& f : link_->take()) {
      Frame ack = new_frame(FrameKind::Ack);
      ack.payload = Value::object({{"ref_mid", f.mid}, {"status", "delivered"}});
      handle_relay_frame(ctx(), ack);
    }
  }
  in_order();
  EXPECT_EQ(saves() - before, static_cast<std::size_t>(kTexts)) << "sending side";

  const std::size_t before_in = saves();
  for (int i = 0; i < kTexts; ++i) {
    handle_relay_frame(ctx(), peer().text("in " + std::to_string(i), me_account()));
    in_order();
  }
  EXPECT_EQ(saves() - before_in, static_cast<std::size_t>(kTexts)) << "receiving side";
}

// The saver's decisions: only waiting work starts a save; other changes wait for the idle
// save, which every wake-up arms anew.
TEST(StoreSaverSteps, WakeUpsFollowTheClock) {
  using Clock = StoreSaver::Clock;
  using Step = StoreSaver::Step;
  const Clock::time_point t0{std::chrono::seconds(100)};
  const auto idle = StoreSaver::kIdleSave;
  struct Case {
    const char* name;
    StoreSaver::View view;
    Clock::duration now;  // after t0
    Step::Kind kind;
  } cases[] = {
      // changes, saved, failed, front, oldest lazy work, idle since, stopping
      {"nothing to do", {0, 0, 0, std::nullopt, std::nullopt, t0, false}, {}, Step::wait},
      {"a change alone waits for the idle save", {3, 2, 0, std::nullopt, std::nullopt, t0, false},
       idle / 2, Step::wait_until},
      {"the idle save is due", {3, 2, 0, std::nullopt, std::nullopt, t0, false}, idle, Step::save},
      {"waiting work saves at once", {3, 2, 0, 3, std::nullopt, t0, false}, {}, Step::save},
      {"lazy work waits for the idle save", {3, 2, 0, std::nullopt, 3, t0, false}, idle / 2,
       Step::wait_until},
      {"lazy work rides the save of other work", {4, 2, 0, 4, 3, t0, false}, {}, Step::save},
      {"work that waits comes before lazy work on disk", {4, 3, 0, 4, 3, t0, false}, {},
       Step::save},
      {"lazy work on disk runs alone", {3, 3, 0, std::nullopt, 3, t0, false}, {}, Step::run},
      {"lazy work at the idle time", {3, 2, 0, std::nullopt, 3, t0, false}, idle, Step::save},
      {"work whose change is on disk runs", {3, 3, 0, 3, std::nullopt, t0, false}, {}, Step::run},
      {"in-turn work runs", {3, 2, 0, 0, std::nullopt, t0, false}, {}, Step::run},
      {"a failed save is not retried for nothing",
       {3, 0, 3, std::nullopt, std::nullopt, t0, false}, idle * 5, Step::wait},
      {"work after a failed save tries again", {3, 0, 3, 3, std::nullopt, t0, false}, {},
       Step::save},
      {"stopping saves what is left", {3, 2, 0, std::nullopt, std::nullopt, t0, true}, {},
       Step::save},
      {"stopping with nothing left ends", {3, 3, 0, std::nullopt, std::nullopt, t0, true}, {},
       Step::end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Step s = StoreSaver::next_step(c.view, t0 + c.now);
    EXPECT_EQ(s.kind, c.kind);
    if (c.kind == Step::wait_until) {
      EXPECT_EQ(s.until, t0 + idle);
    }
  }
}

}  // namespace
}  // namespace qv::testing
