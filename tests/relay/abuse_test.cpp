// The node under hostile or careless peers: full queues pulled, tracking tables flooded, fast and
// missing acknowledgements, colliding mids, presence races, silent peers and failing handlers.
#include <gtest/gtest.h>

#include <thread>

#include "relay/delivery.hpp"
#include "relay/queue.hpp"
#include "tests/relay/node_helpers.hpp"

namespace qv::relay::test {
namespace {

std::size_t count_code(const std::vector<Frame>& frames, const std::string& code) {
  return static_cast<std::size_t>(std::count_if(
      frames.begin(), frames.end(), [&](const Frame& f) { return code_of(f) == code; }));
}

bool is_ack_for(const Frame& f, const std::string& mid) {
  return f.kind == FrameKind::Ack && f.payload && f.payload->get_string("ref_mid") == mid;
}

class Abuse : public ::testing::Test {
 protected:
  explicit Abuse(NodeConfig config = {}) : n(std::move(config)) {}
  void SetUp() override {
    for (Account* acc : {&alice, &bob, &carol}) n.register_account(*acc);
  }
  ClockedNode n;
  Account alice{1};
  Account bob{2};
  Account carol{3};
};

// A queue at its 50 MiB limit is far past the 16 MiB outgoing bound, yet a reader that keeps
// reading gets all of it, in order, and stays connected.
TEST_F(Abuse, FullQueuePulledBySlowSteadyReader) {
  n.set_storage(bob, true);
  std::vector<std::string> mids;
  {
    auto& s = n.state();
    std::lock_guard lock(s.queue_mutex);
    for (;;) {
      Frame m = msg_frame(alice.device_id(), bob.acct(), true);
      m.payload = json::Value(std::string(1040000, 'q'));
      std::string text = *serialize_frame(m);
      if (queue_insert(s.queue, make_stored_frame(m.mid, alice.device_id(), bob.acct(), text,
                                                  n.now())) != QueueInsert::Queued)
        break;
      mids.push_back(m.mid);
    }
    ASSERT_GT(queue_byte_count(s.queue, bob.acct()), QUEUE_MAX_BYTES - 1040000);
  }
  auto b = n.login(bob);
  Frame pull = new_frame(FrameKind::Pull);
  b->send(pull);
  std::vector<std::string> got;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto f = b->read_frame();
    ASSERT_TRUE(f) << "cut off after " << got.size() << " frames";
    if (is_ack_for(*f, pull.mid)) break;
    got.push_back(f->mid);
  }
  EXPECT_EQ(got, mids);
  Frame h = new_frame(FrameKind::Hello);
  EXPECT_EQ(b->request(h)->kind, FrameKind::Hello);
}

// Flooding the pending table evicts the stored frame's record; its acknowledgement still finds
// the frame through the queue, deletes it and sends the signed receipt.
TEST_F(Abuse, StoredFrameAckAfterMassEviction) {
  n.set_storage(bob, true);
  auto a = n.login(alice);
  Frame m = msg_frame(alice.device_id(), bob.acct(), true);
  a->send(m);
  ASSERT_EQ(code_of(drain(*a).at(0)), "E_STORED");
  for (std::size_t i = 0; i <= PENDING_MAX + 1000; ++i) {
    node_track_delivery(n.state(), "flood-" + std::to_string(i),
                        PendingDelivery{"x", "y", "", 0, n.now(), true});
  }
  ASSERT_FALSE(n.state().pending.contains(m.mid));

  auto b = n.login(bob);
  Frame pull = new_frame(FrameKind::Pull);
  b->send(pull);
  auto pulled = drain(*b);
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[0].mid, m.mid);
  b->send(ack_of(m.mid));
  drain(*b);
  auto receipts = drain(*a);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_TRUE(is_ack_for(receipts[0], m.mid));
  EXPECT_TRUE(receipts[0].payload->find("deleted_at"));
  std::lock_guard lock(n.state().queue_mutex);
  EXPECT_EQ(queue_frame_count(n.state().queue, bob.acct()), 0u);
}

// A recipient that acknowledges the instant it has the frame: every sender hears "delivered".
TEST_F(Abuse, FastAckRightAfterDelivery) {
  auto a = n.login(alice);
  auto b = n.login(bob);
  std::size_t delivered = 0, offline = 0;
  for (int i = 0; i < 20; ++i) {
    Frame m = msg_frame(alice.device_id(), bob.device_id());
    a->send(m);
    auto f = b->read_frame();
    ASSERT_TRUE(f);
    b->send(ack_of(f->mid));
    auto answer = a->read_frame();
    ASSERT_TRUE(answer);
    delivered += is_ack_for(*answer, m.mid);
    offline += code_of(*answer) == "E_OFFLINE";
  }
  EXPECT_EQ(delivered, 20u);
  EXPECT_EQ(offline, 0u);
}

// A second sender's frame with a mid already in use is dropped with E_OFFLINE to that sender;
// the first sender's delivery goes on.
TEST_F(Abuse, CollidingMidStaysTheFirstSenders) {
  n.set_storage(bob, true);
  for (bool online : {true, false}) {
    SCOPED_TRACE(online ? "live" : "stored");
    auto a = n.login(alice);
    auto c = n.login(carol);
    auto b = online ? n.login(bob) : nullptr;
    Frame first = msg_frame(alice.device_id(), bob.acct(), true);
    a->send(first);
    auto first_heard = drain(*a);  // handled before carol's frame is sent
    if (!online) {
      ASSERT_EQ(code_of(first_heard.at(0)), "E_STORED");
    }
    Frame second = msg_frame(carol.device_id(), bob.acct(), true);
    second.mid = first.mid;
    c->send(second);
    auto heard = drain(*c);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(code_of(heard[0]), "E_OFFLINE");
    if (!online) {
      b = n.login(bob);
      b->send(new_frame(FrameKind::Pull));
    }
    auto got = drain(*b);
    ASSERT_EQ(got.size(), online ? 1u : 2u);
    EXPECT_EQ(got[0].from, alice.device_id());
    b->send(ack_of(first.mid));
    drain(*b);
    auto receipt = drain(*a);
    ASSERT_EQ(receipt.size(), 1u);
    EXPECT_TRUE(is_ack_for(receipt[0], first.mid));
    EXPECT_TRUE(drain(*c).empty());
    n.close(std::move(b));
  }
}

// A reader that takes frames and never acknowledges: the node keeps at most the bound of their
// text, and the oldest deliveries end with E_OFFLINE for the sender.
class PendingBound : public Abuse {
 protected:
  static NodeConfig bounded() {
    NodeConfig c;
    c.pending_max_bytes = 64 * 1024;
    return c;
  }
  PendingBound() : Abuse(bounded()) {}
};

TEST_F(PendingBound, NonAckingReader) {
  auto a = n.login(alice);
  auto b = n.login(bob);
  const std::size_t sent = 40;
  for (std::size_t i = 0; i < sent; ++i) {
    Frame m = msg_frame(alice.device_id(), bob.device_id());
    m.payload = json::Value(std::string(8000, 'p'));
    a->send(m);
  }
  auto heard = drain(*a);  // alice's frames are all routed once her ping is answered
  EXPECT_EQ(drain(*b).size(), sent);
  EXPECT_LE(n.state().loads.bytes(bob.device_id()), 64u * 1024u);
  const std::size_t held = pending_count(n.state());
  EXPECT_LE(held, 8u);
  EXPECT_EQ(count_code(heard, "E_OFFLINE"), sent - held);
}

// Repeated ids count once, inside one request and across requests, and the node keeps
// answering everyone else.
TEST_F(Abuse, RepeatedPresenceSubscriptions) {
  auto follower = n.connect();
  auto other = n.connect();
  for (int round = 0; round < 3; ++round) {
    Frame sub = frame_with_payload(new_frame(FrameKind::PresenceSub),
                                   presence_sub_payload(std::vector<std::string>(2000, alice.id())));
    auto reply = follower->request(sub);
    ASSERT_TRUE(reply && reply->payload);
    EXPECT_EQ(reply->payload->find("snapshot")->as_array()->size(), 1u);
    other->send(new_frame(FrameKind::Ping));
    auto pong = other->read_frame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, FrameKind::Pong);
  }
  std::size_t subs = 0;
  for (const Connection& c : n.state().all_connections()) {
    std::lock_guard lock(c->mutex);
    subs += c->presence_subs.size();
  }
  EXPECT_EQ(subs, 1u);
}

// A device that closes one connection while authenticating another: however the two race, the
// last word its follower hears is "online".
TEST_F(Abuse, PresenceLastWordMatchesState) {
  auto follower = n.connect();
  Frame sub = frame_with_payload(new_frame(FrameKind::PresenceSub),
                                 presence_sub_payload({alice.id()}));
  ASSERT_TRUE(follower->request(sub));
  auto current = n.login(alice);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    std::unique_ptr<TestClient> next;
    std::thread closer([&] { current.reset(); });
    next = n.login(alice);
    closer.join();
    ASSERT_TRUE(TestNode::eventually([&] { return n.node().connection_count() == 2; }));
    std::optional<bool> last;
    for (const Frame& f : drain(*follower)) {
      if (f.kind == FrameKind::PresencePub && f.payload && f.payload->find("online"))
        last = f.payload->get_bool("online");
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(*last);
    current = std::move(next);
  }
  n.close(std::move(current));
  auto tail = drain(*follower);
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back().payload->get_bool("online"), std::optional<bool>(false));
}

class Deadlines : public Abuse {
 protected:
  static NodeConfig short_deadlines() {
    NodeConfig c;
    c.auth_timeout = std::chrono::milliseconds(300);
    c.idle_timeout = std::chrono::milliseconds(600);
    return c;
  }
  Deadlines() : Abuse(short_deadlines()) {}
};

// A connection that never authenticates is closed at its deadline; one that authenticated and
// answers pings stays; one whose peer went silent is closed by the idle time-out.
TEST_F(Deadlines, SilentAndUnauthenticatedPeersAreClosed) {
  auto stranger = n.connect();
  auto a = n.login(alice);
  // The stranger reads (and so answers pings) but never authenticates.
  EXPECT_FALSE(stranger->read_frame(std::chrono::seconds(5)));
  EXPECT_TRUE(stranger->closed());

  auto silent = n.login(bob);  // never reads again, so never answers a ping
  ASSERT_TRUE(TestNode::eventually([&] { return n.node().connection_count() == 2; }));
  // alice keeps talking past several idle periods and is kept; bob is dropped.
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Frame h = new_frame(FrameKind::Hello);
    auto reply = a->request(h);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, FrameKind::Hello);
  }
  EXPECT_TRUE(TestNode::eventually([&] { return n.node().connection_count() == 1; }));
}

// An exception out of a handler ends that connection with one "[relay]" line; the node and its
// other connections go on.
TEST(NodeFailures, ThrowingHandlerEndsOnlyItsConnection) {
  auto lines = std::make_shared<LogLines>();
  NodeConfig config;
  config.log = lines->sink();
  config.before_frame = [](const Frame& f) {
    auto text = f.payload ? f.payload->as_string() : nullptr;
    if (f.kind == FrameKind::Hello && text && *text == "boom") throw std::runtime_error("boom");
  };
  TestNode node(config);
  TestClient victim(node.port());
  TestClient other(node.port());
  victim.send(frame_with_payload(new_frame(FrameKind::Hello), json::Value("boom")));
  EXPECT_FALSE(victim.read_frame());
  EXPECT_TRUE(victim.closed());
  ASSERT_TRUE(TestNode::eventually([&] { return node.connection_count() == 1; }));
  ASSERT_TRUE(TestNode::eventually([&] { return lines->count() > 0; }));
  EXPECT_EQ(lines->count(), 1u) << lines->text();
  EXPECT_TRUE(lines->contains("[relay] connection ended by an exception: boom"));
  Frame h = new_frame(FrameKind::Hello);
  EXPECT_EQ(other.request(h)->kind, FrameKind::Hello);
  TestClient later(node.port());
  EXPECT_EQ(later.request(h)->kind, FrameKind::Hello);
}

}  // namespace
}  // namespace qv::relay::test
