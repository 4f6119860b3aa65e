// Connection limits and robustness: handshake time limit, full outgoing queues and peers that
// do not read, accept failures, and offline presence of a device connected twice.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "relay/presence.hpp"
#include "relay/queue.hpp"
#include "tests/relay/node_helpers.hpp"

namespace qv::relay::test {
namespace {

// A plain TCP connection that never speaks WebSocket; reads time out after 5 s.
int raw_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NodeLimits, HandshakeHasATimeLimit) {
  NodeConfig config;
  config.handshake_timeout = std::chrono::milliseconds(100);
  TestNode node(config);
  int fd = raw_connect(node.port());
  ASSERT_GE(fd, 0);
  const char partial[] = "GET / HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::send(fd, partial, sizeof partial - 1, 0), 0);
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  EXPECT_LE(n, 0) << "the node should have closed the stalled handshake";
  EXPECT_TRUE(n == 0 || errno != EAGAIN) << "read timed out: the handshake was never cut off";
  ::close(fd);
  // The node still serves others.
  TestClient c(node.port());
  Frame h = new_frame(FrameKind::Hello);
  EXPECT_EQ(c.request(h)->kind, FrameKind::Hello);
}

// A recipient that reads, however slowly, is never cut off by what others send it: a delivery
// that would pass its queue's bound is handled as one that no device took.
TEST(NodeLimits, FullQueueRefusesDeliveriesAndKeepsTheSlowReader) {
  struct Case {
    const char* name;
    bool storage;
    bool store_full;
    const char* answer;
  };
  for (const Case& c : {Case{"storage off", false, false, "E_OFFLINE"},
                        Case{"storage on", true, false, "E_STORED"},
                        // E_QUOTA would start no resend for a recipient that is online.
                        Case{"storage on, store full", true, true, "E_OFFLINE"}}) {
    SCOPED_TRACE(c.name);
    NodeConfig config;
    config.outgoing_max_bytes = 1u << 20;
    config.pending_max_bytes = 1u << 30;  // only the queue's bound refuses here
    ClockedNode n(config);
    Account alice(1), bob(2);
    n.register_account(alice);
    n.register_account(bob);
    if (c.storage) n.set_storage(bob, true);
    if (c.store_full) {
      auto& s = n.state();
      std::lock_guard lock(s.queue_mutex);
      for (std::size_t i = 0; i < QUEUE_MAX_FRAMES; ++i) {
        Frame m = msg_frame(alice.device_id(), bob.acct(), true);
        ASSERT_EQ(queue_insert(s.queue, make_stored_frame(m.mid, alice.device_id(), bob.acct(),
                                                          *serialize_frame(m), n.now())),
                  QueueInsert::Queued);
      }
    }
    auto a = n.login(alice);
    auto b = n.login(bob, 0, 64 << 10);  // reads nothing until the queue is full

    std::vector<std::string> sent;
    std::optional<Frame> refusal;
    for (int i = 0; i < 200 && !refusal; ++i) {
      Frame m = msg_frame(alice.device_id(), bob.acct(), true);
      m.payload = json::Value(std::string(256u << 10, 'm'));
      a->send(m);
      sent.push_back(m.mid);
      for (Frame& f : drain(*a))
        if (f.kind == FrameKind::Err) refusal = std::move(f);
    }
    ASSERT_TRUE(refusal) << "the queue never filled";
    EXPECT_EQ(code_of(*refusal), c.answer);
    EXPECT_EQ(refusal->payload->get_string("ref_mid"), sent.back());

    // Bob reads slowly and gets, in order, everything the queue took; the refused frame too
    // when the node stored it.
    std::vector<std::string> expected = sent;
    if (std::string_view(c.answer) != "E_STORED") expected.pop_back();
    std::vector<std::string> got;
    while (got.size() < expected.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto f = b->read_frame();
      ASSERT_TRUE(f) << (b->closed() ? "bob was cut off" : "bob got nothing more");
      if (f->kind == FrameKind::Msg) got.push_back(f->mid);
    }
    EXPECT_EQ(got, expected);
    for (const Frame& f : drain(*b)) EXPECT_NE(f.kind, FrameKind::Msg) << f.mid;
    EXPECT_EQ(n.node().connection_count(), 2u);

    // With room again, the next text is delivered live.
    Frame next = msg_frame(alice.device_id(), bob.acct(), true);
    a->send(next);
    auto f = b->read_frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mid, next.mid);
  }
}

// A peer that does not read at all is closed: by its write timeout once what it is sent stalls
// in the socket, or when replies it asked for pile up past twice the bound. Others are served on.
TEST(NodeLimits, PeerThatDoesNotReadIsClosed) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::chrono::milliseconds write_timeout;
    bool overflowed;
  };
  for (const Case& c :
       {Case{"write timeout", 256u << 20, std::chrono::milliseconds(300), false},
        Case{"replies past the bound", 1u << 20, std::chrono::milliseconds(60000), true}}) {
    SCOPED_TRACE(c.name);
    NodeConfig config;
    config.outgoing_max_bytes = c.bound;
    config.write_timeout = c.write_timeout;
    TestNode node(config);
    TestClient silent(node.port(), 64 << 10);  // never reads
    // The silent connection is named while it is the only one: the node may register two
    // connections in either order.
    ASSERT_TRUE(TestNode::eventually([&] { return node.connection_count() == 1; }));
    auto state = node.state();
    Connection entry = state->all_connections().front();
    TestClient other(node.port());
    ASSERT_TRUE(TestNode::eventually([&] { return node.connection_count() == 2; }));
    Frame big =
        frame_with_payload(new_frame(FrameKind::Ping), json::Value(std::string(256u << 10, 'x')));
    // Far more than the socket buffers hold, and for the second case than the bound too.
    for (int i = 0; i < 100 && node.connection_count() == 2; ++i)
      node_send_frame(*state, entry->id, big);
    EXPECT_TRUE(TestNode::eventually([&] { return node.connection_count() == 1; }));
    EXPECT_FALSE(state->find_connection(entry->id));
    EXPECT_EQ(entry->outgoing->overflowed(), c.overflowed);
    Frame h = new_frame(FrameKind::Hello);
    auto reply = other.request(h);
    ASSERT_TRUE(reply) << (other.closed() ? "the other connection was closed" : "no reply in time");
    EXPECT_EQ(reply->kind, FrameKind::Hello);
  }
}

int highest_descriptor() {
  int highest = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::atoi(e.path().filename().c_str()));
  return highest;
}

// Fills every free descriptor number below the highest open one, so that the next descriptor
// anyone opens is the one past it; returns the fillers, for closing.
std::vector<int> fill_descriptor_holes(int highest) {
  std::vector<int> fillers;
  for (;;) {
    int f = ::dup(0);
    if (f < 0) break;
    if (f > highest) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  return fillers;
}

// Connections that a listener on `port` in this process accepted and has not closed yet.
int accepted_on(std::uint16_t port) {
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) ++count;
  }
  return count;
}

TEST(NodeLimits, AcceptKeepsGoingAfterFailure) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open descriptors of their own while checking, so starving the
  // process of descriptors makes them fail rather than the node.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // The node's lines are kept in memory: nothing here may need a descriptor.
  auto lines = std::make_shared<LogLines>();
  NodeConfig config;
  config.accept_retry_delay = std::chrono::milliseconds(20);
  config.log = lines->sink();
  TestNode node(config);
  {
    // Everything the node sets up once is in place before descriptors run short.
    TestClient warm(node.port());
    Frame h = new_frame(FrameKind::Hello);
    ASSERT_TRUE(warm.request(h));
  }
  // The node forgets a connection before its socket is closed: the descriptors are counted
  // once that socket is gone too, or its close would free the one the test means to starve.
  ASSERT_TRUE(TestNode::eventually(
      [&] { return node.connection_count() == 0 && accepted_on(node.port()) == 0; }));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Leave room for exactly one more descriptor: the client's socket takes it, so the node's
  // accept fails for want of one.
  const int top = highest_descriptor();
  std::vector<int> fillers = fill_descriptor_holes(top);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(top) + 2;  // room for the client's socket alone
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int fd = raw_connect(node.port());
  for (int i = 0; i < 200 && lines->count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int f : fillers) ::close(f);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(lines->contains("[relay] accept failed")) << lines->text();
  ::close(fd);

  TestClient c(node.port());
  Frame h = new_frame(FrameKind::Hello);
  auto reply = c.request(h);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, FrameKind::Hello);
}

// Presence notices that reach a follower of account until it sees its own hello answered.
std::vector<json::Value> notices_until_hello(TestClient& follower) {
  Frame h = new_frame(FrameKind::Hello);
  follower.send(h);
  std::vector<json::Value> seen;
  while (auto f = follower.read_frame()) {
    if (f->kind == FrameKind::Hello) break;
    if (f->kind == FrameKind::PresencePub && f->payload) seen.push_back(*f->payload);
  }
  return seen;
}

TEST(NodePresence, OfflineOnlyWhenLastConnectionCloses) {
  TestNode node;
  TestAccount alice(1);
  TestClient follower(node.port());
  ASSERT_TRUE(TestNode::eventually([&] { return node.connection_count() == 1; }));
  {
    auto state = node.state();
    node_follow(*state, state->all_connections().front(), {alice.account_id()});
  }
  auto first = std::make_unique<TestClient>(node.port());
  auto second = std::make_unique<TestClient>(node.port());
  ASSERT_TRUE(register_and_auth(*first, alice, node.fp()));
  Frame auth = alice.auth_frame(node.fp(), now_ms() + 1);
  ASSERT_TRUE(is_delivered_ack(second->request(auth), auth.mid));

  auto change = [&](bool online) {
    return json::Value::object(
        {{"account_id", alice.account_id()}, {"device_id", alice.device_id()}, {"online", online}});
  };
  EXPECT_EQ(notices_until_hello(follower), (std::vector<json::Value>{change(true), change(true)}));

  first.reset();
  ASSERT_TRUE(TestNode::eventually([&] { return node.connection_count() == 2; }));
  EXPECT_EQ(notices_until_hello(follower), std::vector<json::Value>{});

  // The last connection ends by an oversized text; the device is now offline.
  second->send_text(std::string(FRAME_TEXT_MAX_BYTES + 1, ' '));
  EXPECT_FALSE(second->read_text());
  EXPECT_TRUE(second->closed());
  ASSERT_TRUE(TestNode::eventually([&] { return node.connection_count() == 1; }));
  EXPECT_EQ(notices_until_hello(follower), std::vector<json::Value>{change(false)});
}

}  // namespace
}  // namespace qv::relay::test
