// Accounts that are not contacts, against a fake node that answers key checks by account: what
// all of them together make us hold is bounded, what came under a key the node forged goes
// once the real person is added, and add_contact never writes into an identity unlocked while
// it waited.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/commands/errors.hpp"
#include "app/messaging/key_pins.hpp"
#include "app/messaging/inbound.hpp"
#include "core/encoding.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;

// Answers "keypkg.get" with the bundle set for the account asked for; while held, every
// request waits until the node is released.
class KeyNode : public FakeLink {
 public:
  void answer(const Identity& id, std::optional<Key32> forged_ikdh = std::nullopt) {
    Value bundle = bundle_reply(id, 5);
    if (forged_ikdh) bundle.set("ikdh", base64_encode(forged_ikdh->data(), forged_ikdh->size()));
    std::lock_guard lock(mutex_);
    bundles_.insert_or_assign(short_key_code(id.ik()), std::move(bundle));
  }
  void hold(boost::asio::any_io_executor ex) {
    std::lock_guard lock(mutex_);
    gate_ = std::make_shared<Gate>(ex, 1);
  }
  // Wakes every waiting request (a closed channel ends every receive).
  void release() {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mutex_);
      gate = std::exchange(gate_, nullptr);
    }
    if (gate) gate->close();
  }
  std::size_t asked() const { return asked_; }

  boost::asio::awaitable<Result<Frame, std::string>> request(Frame frame,
                                                             std::vector<FrameKind>) override {
    ++asked_;
    std::shared_ptr<Gate> gate;
    std::optional<Value> bundle;
    {
      std::lock_guard lock(mutex_);
      gate = gate_;
      const Value* named = frame.payload ? frame.payload->find("account_id") : nullptr;
      if (const std::string* account = named ? named->as_string() : nullptr)
        if (auto it = bundles_.find(*account); it != bundles_.end()) bundle = it->second;
    }
    if (gate) (void)co_await gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!bundle) co_return err(std::string("request timeout"));
    Frame reply = new_frame(FrameKind::KeypkgGet);
    reply.payload = std::move(*bundle);
    co_return reply;
  }

 private:
  using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mutex_;
  std::map<std::string, Value> bundles_;
  std::shared_ptr<Gate> gate_;
  std::atomic<std::size_t> asked_{0};
};

Identity numbered_identity(int n) {
  Key32 seed{};
  seed[0] = 0x5a;
  seed[1] = static_cast<std::uint8_t>(n & 0xff);
  seed[2] = static_cast<std::uint8_t>(n >> 8);
  return identity_from_seed(seed).value();
}

// Someone who writes to `me` first, from a device of its own.
Peer writer(const Identity& me, Identity id, int n) {
  char device[65];
  std::snprintf(device, sizeof device, "%064x", n + 1);
  Peer p{std::move(id), {}, device};
  p.session = initiate_session(
                  p.id, prekey_bundle_from_reply(bundle_reply(me, 2000 + static_cast<std::uint32_t>(n)))
                            .value())
                  .value();
  return p;
}

class Strangers : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    node_ = std::make_shared<KeyNode>();
    link_ = node_;
    connected(true);
  }
  void TearDown() override {
    node_->release();
    FlowTest::TearDown();
  }

  // A stranger whose bundle the node gives honestly.
  Peer stranger(int n) {
    Peer p = writer(me(), numbered_identity(n), n);
    node_->answer(p.id);
    return p;
  }
  std::size_t acks() {
    std::size_t n = 0;
    for (const auto& f : link_->sent())
      if (f.kind == FrameKind::Ack) ++n;
    return n;
  }
  // Waits (at most 30 s) until the node has had `n` acknowledgements, then for the saves.
  void wait_acks(std::size_t n) {
    for (int i = 0; i < 15000 && acks() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    settle();
  }
  void wait_asked(std::size_t n) {
    for (int i = 0; i < 15000 && node_->asked() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool has_session(const std::string& account) {
    std::lock_guard lock(app().unlocked_identity.mutex);
    return app().unlocked_identity.value->sessions.count(account) > 0;
  }
  std::size_t sessions() {
    std::lock_guard lock(app().unlocked_identity.mutex);
    return app().unlocked_identity.value->sessions.size();
  }
  bool knows_device(const std::string& device) {
    std::lock_guard lock(app().unlocked_identity.mutex);
    return app().unlocked_identity.value->device_accounts.count(device) > 0;
  }
  std::int64_t stranger_messages() {
    std::lock_guard lock(app().db.mutex);
    return db::count_stranger_messages(*app().db.value).value();
  }

  std::shared_ptr<KeyNode> node_;
};

// Each bound is pushed one step past; what lies beyond goes, and nothing else.
class StrangerBounds;
struct Bound {
  const char* name;
  void (*push)(StrangerBounds&);
};

class StrangerBounds : public Strangers, public ::testing::WithParamInterface<Bound> {
 public:
  // Strangers together keep at most 1,000 messages: the one heard from longest ago goes with
  // its rows, its session and its device.
  void stored_messages() {
    Peer first = stranger(0);
    std::string kept;
    handle_relay_frame(ctx(), first.text("first", me_account(), &kept));
    wait_acks(1);
    ASSERT_TRUE(stored(kept));
    ASSERT_TRUE(has_session(first.account()));
    {
      std::lock_guard a(app().unlocked_identity.mutex);
      auto change = ctx().change_store();
      const Key32 ikdh = numbered_identity(999).ikdh();
      for (int i = 0; i < 999; ++i)
        ASSERT_TRUE(db::insert_stranger_message(
                        change.db(), {"p" + std::to_string(i), "in", "x", "delivered", 1},
                        "S" + std::to_string(i % 20), app().unlocked_identity.value->db_key.span(),
                        ikdh)
                        .ok());
    }
    ASSERT_EQ(stranger_messages(), 1000);
    Peer next = stranger(1);
    std::string latest;
    handle_relay_frame(ctx(), next.text("one too many", me_account(), &latest));
    wait_acks(2);
    EXPECT_TRUE(stored(latest));
    EXPECT_FALSE(stored(kept));
    EXPECT_FALSE(has_session(first.account()));
    EXPECT_FALSE(knows_device(first.device));
    EXPECT_TRUE(has_session(next.account()));
    EXPECT_EQ(stranger_messages(), 1000);
    EXPECT_EQ(conversation("S0").size(), 50u) << "the others are untouched";
  }

  // Frames waiting for key checks hold at most 4 MiB over all strangers; those past it go
  // unanswered, and are taken when the node delivers them again.
  void waiting_bytes() {
    node_->hold(ctx().io().get_executor());
    const std::string big(256 * 1024, 'b');
    std::vector<Frame> frames;
    std::size_t sent = 0;
    for (int s = 0; s < 2; ++s) {
      Peer p = stranger(10 + s);
      for (int i = 0; i < 6; ++i) {
        frames.push_back(p.text(big, me_account()));
        sent += frames.back().payload->as_string()->size();
      }
    }
    ASSERT_GT(sent, qv::Strangers::kWaitBytes);
    for (const auto& f : frames) handle_relay_frame(ctx(), f);
    const auto waiting = ctx().strangers().waiting();
    EXPECT_LE(waiting.bytes, qv::Strangers::kWaitBytes);
    EXPECT_GT(waiting.frames, 0u);
    EXPECT_LT(waiting.frames, frames.size());
    node_->release();
    wait_acks(waiting.frames);
    EXPECT_EQ(acks(), waiting.frames);
    EXPECT_EQ(ctx().strangers().waiting().bytes, 0u);

    std::set<std::string> taken;
    for (const auto& f : link_->sent())
      if (f.kind == FrameKind::Ack) taken.insert(f.payload->get_string("ref_mid").value_or(""));
    for (const auto& f : frames)
      if (!taken.count(f.mid)) handle_relay_frame(ctx(), f);
    wait_acks(frames.size());
    EXPECT_EQ(acks(), frames.size()) << "every frame delivered again is taken";
  }

  // At most 64 strangers are checked at once; a frame of one more goes unanswered.
  void checks_at_once() {
    node_->hold(ctx().io().get_executor());
    std::vector<Frame> frames;
    for (int s = 0; s <= static_cast<int>(qv::Strangers::kChecksMax); ++s)
      frames.push_back(stranger(100 + s).text("hi", me_account()));
    for (const auto& f : frames) handle_relay_frame(ctx(), f);
    EXPECT_EQ(ctx().strangers().waiting().frames, qv::Strangers::kChecksMax);
    wait_asked(qv::Strangers::kChecksMax);
    node_->release();
    wait_acks(qv::Strangers::kChecksMax);
    EXPECT_EQ(acks(), qv::Strangers::kChecksMax);
    EXPECT_EQ(node_->asked(), qv::Strangers::kChecksMax);
    handle_relay_frame(ctx(), frames.back());
    wait_acks(frames.size());
    EXPECT_EQ(acks(), frames.size());
  }

  // What one text of a stranger writes to the journal does not grow with the strangers who
  // wrote before it: at 10 of them and past 1,000, where each text also drops the one heard
  // from longest ago.
  void disk_cost() {
    Peer known = stranger(0);
    auto text_of = [&](Peer& p) {
      AppMessage m = new_app_message(AppMessageType::ChatText, Value::object({{"text", "hello"}}));
      Frame f = p.frame(m, me_account());
      f.mid = m.id;  // as senders do for chat messages
      return f;
    };
    auto journal = [&] {
      std::lock_guard lock(app().db.mutex);
      return db::journal_status(*app().db.value);
    };
    // The journal bytes of one text of `known`, from a save of its own (not one that compacted).
    auto cost = [&]() -> std::uint64_t {
      for (int attempt = 0; attempt < 5; ++attempt) {
        settle();
        const auto before = journal();
        const std::size_t acked = acks();
        handle_relay_frame(ctx(), text_of(known));
        wait_acks(acked + 1);
        const auto after = journal();
        if (after.records == before.records + 1) return after.bytes - before.bytes;
      }
      ADD_FAILURE() << "no save of its own";
      return 0;
    };
    int next = 1;
    // Texts of `count` new strangers, `known` writing among them so that it stays heard.
    auto others = [&](int count) {
      for (int done = 0; done < count;) {
        const std::size_t acked = acks();
        const int batch = std::min(50, count - done);
        for (int i = 0; i < batch; ++i) {
          Peer p = stranger(next++);
          handle_relay_frame(ctx(), text_of(p));
        }
        handle_relay_frame(ctx(), text_of(known));
        done += batch;
        wait_acks(acked + static_cast<std::size_t>(batch) + 1);
      }
    };
    others(9);
    const std::uint64_t at_ten = cost();
    others(static_cast<int>(qv::Strangers::kKnownMax));
    ASSERT_EQ(stranger_messages(), 1000);
    const std::uint64_t past_thousand = cost();
    std::printf("journal bytes of one stranger text: %llu at 10 strangers, %llu past 1,000\n",
                static_cast<unsigned long long>(at_ten),
                static_cast<unsigned long long>(past_thousand));
    EXPECT_GT(at_ten, 0u);
    EXPECT_LE(past_thousand, at_ten + 256) << "dropping the oldest stranger costs a few rows";
  }

  // Sessions of strangers who send nothing that is stored (profile notices) stay at 1,000.
  void known_strangers() {
    const std::size_t n = qv::Strangers::kKnownMax + 1;
    std::vector<std::string> accounts;
    while (accounts.size() < n) {
      // The first two become known one after the other, so that the first is the oldest;
      // the rest in batches, whose key checks may end in any order.
      const std::size_t batch_size = accounts.size() < 2 ? 1 : 50;
      for (std::size_t batch = 0; batch < batch_size && accounts.size() < n; ++batch) {
        Peer p = stranger(200 + static_cast<int>(accounts.size()));
        accounts.push_back(p.account());
        AppMessage profile =
            new_app_message(AppMessageType::SysProfile, Value::object({{"nickname", "x"}}));
        handle_relay_frame(ctx(), p.frame(profile, me_account()));
      }
      wait_acks(accounts.size());
    }
    EXPECT_EQ(acks(), n);
    EXPECT_FALSE(has_session(accounts.front()));
    EXPECT_TRUE(has_session(accounts[1]));
    EXPECT_TRUE(has_session(accounts.back()));
    EXPECT_EQ(sessions(), qv::Strangers::kKnownMax);
  }
};

TEST_P(StrangerBounds, PushedPast) { GetParam().push(*this); }

INSTANTIATE_TEST_SUITE_P(
    Bounds, StrangerBounds,
    ::testing::Values(Bound{"StoredMessages", [](StrangerBounds& t) { t.stored_messages(); }},
                      Bound{"WaitingBytes", [](StrangerBounds& t) { t.waiting_bytes(); }},
                      Bound{"ChecksAtOnce", [](StrangerBounds& t) { t.checks_at_once(); }},
                      Bound{"KnownStrangers", [](StrangerBounds& t) { t.known_strangers(); }},
                      Bound{"DiskCost", [](StrangerBounds& t) { t.disk_cost(); }}),
    [](const ::testing::TestParamInfo<Bound>& info) { return std::string(info.param.name); });

// A hostile node answers the key check with the account's own `ik` and a key of its own, and
// delivers a first envelope sealed with that key: it is kept under the account while that is
// a stranger. Adding the real person (an honest bundle) keeps only what came under the key
// pinned then; someone honest who wrote first keeps what they wrote.
TEST_F(Strangers, WhatCameUnderAForgedKeyGoesWhenTheRealPersonIsAdded) {
  struct Case {
    const char* name;
    int owner;
    bool forged;
  } cases[] = {{"forged key", 1, true}, {"the real key", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Identity owner = numbered_identity(c.owner);
    const std::string account = short_key_code(owner.ik());
    Identity sender_id = numbered_identity(c.forged ? 2 : c.owner);
    const Key32 sender_ikdh = sender_id.ikdh();
    sender_id.signing_key.public_key = owner.ik();
    Peer sender = writer(me(), std::move(sender_id), c.owner);
    const bool kept = !c.forged;
    link_->take();
    node_->answer(owner, sender_ikdh);
    std::string first, second;
    handle_relay_frame(ctx(), sender.text("first", me_account(), &first));
    wait_acks(1);
    ASSERT_TRUE(stored(first));
    // The receipt answers the sender's session, so that its next envelope is a regular one.
    Frame receipt;
    for (const auto& f : link_->take())
      if (f.kind == FrameKind::Msg) receipt = f;
    ASSERT_TRUE(sender.open(receipt));
    deliver(sender.text("second", me_account(), &second));
    ASSERT_TRUE(stored(second));
    ASSERT_EQ(conversation(account).size(), 2u);

    node_->answer(owner);
    auto added = call("add_contact", Value::object({{"accountId", account}, {"nickname", "x"}}));
    ASSERT_TRUE(added.ok()) << added.error();
    EXPECT_EQ(conversation(account).size(), kept ? 2u : 0u);
    EXPECT_EQ(knows_device(sender.device), kept);
    EXPECT_EQ(stranger_messages(), 0) << "what stays is the contact's";
    if (c.forged) {
      std::string after;
      deliver(sender.text("after", me_account(), &after));
      EXPECT_FALSE(stored(after)) << "the forged session is gone";
    }
  }
}

// add_contact waits for the node: should another identity be unlocked meanwhile, nothing of
// the contact goes into that one.
TEST_F(Strangers, AddContactWritesNothingIntoAnIdentityUnlockedWhileItWaited) {
  Peer carol = stranger(1);
  node_->hold(ctx().io().get_executor());
  auto added = std::async(std::launch::async, [&] {
    return call("add_contact", Value::object({{"accountId", carol.account()}, {"nickname", "c"}}));
  });
  wait_asked(1);
  Key32 other;
  other.fill(8);
  ASSERT_TRUE(db::open_local_store(app(), root_.path() / "other", other, "other", 1).ok());
  node_->release();
  auto answer = added.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kIdentityLocked);
  EXPECT_FALSE(has_session(carol.account()));
  EXPECT_TRUE(call("list_contacts").value().as_array()->empty());
  std::lock_guard lock(app().db.mutex);
  EXPECT_FALSE(pinned_ikdh(*app().db.value, carol.account()));
}

}  // namespace
}  // namespace qv::testing
