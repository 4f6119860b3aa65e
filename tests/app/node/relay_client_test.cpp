// The node connection against a scripted node on 127.0.0.1: the hello and the fingerprint
// check, the reader's handling of what arrives, reply matching and the end of a connection.
#include <gtest/gtest.h>

#include "tests/app/node/client_harness.hpp"

namespace qv::test {
namespace {

// All lower case on purpose: the table below also sends the same digits with upper-case letters
// and expects a mismatch, so the comparison is exact text, not a comparison of hex values.
const std::string kFp = "00112233aabbccdd";
const std::string kInvalidHello = "节点 hello 响应无效";
const std::string kMismatch = "节点指纹不匹配：拒绝连接（请核对家庭节点）";

// One row of the handshake table. The script only supplies the node's answer; the loop adds the
// wait for the client's close, so a row must not wait for it itself.
struct HelloCase {
  const char* name;
  std::function<void(FakePeer&)> answer;  // what the node does with the hello
  // An empty string behaves like nullopt: with "" expected, a node that reports "ffff" still
  // connects. Any other value has to equal node_fp.
  std::optional<std::string> expected_fp;
  std::optional<std::string> error;  // empty: connects
};

TEST(RelayConnect, HelloAndFingerprint) {
  const HelloCase cases[] = {
      {"silent hello", [](FakePeer& p) { p.read_frame(); }, std::nullopt, "request timeout"},
      {"node_fp is a number", [](FakePeer& p) { p.hello_reply(*p.read_frame(), 42); }, std::nullopt,
       kInvalidHello},
      {"no payload",
       [](FakePeer& p) {
         // This answer is built without reply_to and so carries no ref_mid. It matches no waiting
         // request, which is why the row expects a timeout and not the invalid-hello text that a
         // matched but unusable reply gives.
         auto hello = p.read_frame();
         p.send(new_frame(FrameKind::Hello));
       },
       std::nullopt, "request timeout"},
      {"payload without node_fp",
       [](FakePeer& p) { p.send(FakePeer::reply_to(*p.read_frame(), FrameKind::Hello)); },
       std::nullopt, kInvalidHello},
      {"err answers the hello",
       [](FakePeer& p) {
         // This err does name the hello, so it ends the wait at once. The caller sees the general
         // invalid-hello text; neither E_VERSION nor the msg is expected in the error.
         p.send(FakePeer::reply_to(*p.read_frame(), FrameKind::Err,
                                   json::Value::object({{"code", "E_VERSION"}, {"msg", ""}})));
       },
       std::nullopt, kInvalidHello},
      {"fingerprint differs in letter case", [](FakePeer& p) { p.greet("00112233AABBCCDD"); }, kFp,
       kMismatch},
      {"fingerprint matches", [](FakePeer& p) { p.greet(kFp); }, kFp, std::nullopt},
      {"empty expected fingerprint", [](FakePeer& p) { p.greet("ffff"); }, "", std::nullopt},
      {"no expected fingerprint", [](FakePeer& p) { p.greet(""); }, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Runtime rt;
    // Declared before the node because the peer thread writes to it. Locals are destroyed in
    // reverse order, so FakeNode's destructor joins that thread while the mailbox still exists.
    Mailbox<bool> closed;
    FakeNode node([&](FakePeer& p) {
      c.answer(p);
      closed.put(p.until_closed());
    });
    auto result = rt.run(connect_to(rt, node.url(), c.expected_fp, seen, quick_options()));
    // Two layers of result: the outer one is empty when the connect did not finish in time, the
    // inner one holds the client or the error text.
    ASSERT_TRUE(result);
    if (c.error) {
      ASSERT_FALSE(result->ok());
      EXPECT_EQ(result->error(), *c.error);
    } else {
      ASSERT_TRUE(result->ok()) << result->error();
      // An accepted connection stays open until it is closed here. Without this call until_closed
      // would keep reading and the take below would run into its ten-second limit.
      result->value().close();
    }
    // A refused connection is closed at once, not left reading.
    EXPECT_TRUE(closed.take());
  }
}

TEST(RelayConnect, AddressesThatCannotBeOpened) {
  asio::io_context io;
  // Binding to port 0 lets the system choose an unused port. The number is read before the close,
  // after which nothing listens there and a connect is refused.
  asio::ip::tcp::acceptor free_port(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string refused = "ws://127.0.0.1:" + std::to_string(free_port.local_endpoint().port());
  free_port.close();
  // Accepts TCP connections into its backlog and never answers: only the limit ends the opening.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Only the port number is needed. The kernel completes TCP connections for a listening socket
  // without an accept call, so the ws row waits for an upgrade answer and the wss row for a TLS
  // handshake.
  const std::string silent_port = std::to_string(silent.local_endpoint().port());

  struct Case {
    std::string url;
    std::string error;  // exact, or a prefix when it ends with "："
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", "无法连接节点：URL scheme is not ws or wss"},
      {"ws://", "无法连接节点：URL has an empty host"},
      {"ws://127.0.0.1:99999", "无法连接节点：URL has an invalid port"},
      {"WS://127.0.0.1:1", "无法连接节点：URL scheme is not ws or wss"},
      {refused, "无法连接节点："},
      {"ws://127.0.0.1:" + silent_port, "无法连接节点：timed out after 300 ms"},
      {"wss://127.0.0.1:" + silent_port, "无法连接节点：timed out after 300 ms"},
  };
  // Shared by all rows, so the count checked at the end covers every failed attempt together.
  Seen seen;
  Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = rt.run(connect_to(rt, c.url, std::nullopt, seen, quick_options()));
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->ok());
    // The refused row gives only the prefix, because the reason after it comes from the system.
    // The size check then makes sure that some reason follows the prefix.
    if (c.error.ends_with("：")) {
      EXPECT_TRUE(result->error().starts_with(c.error)) << result->error();
      EXPECT_GT(result->error().size(), c.error.size());
    } else {
      EXPECT_EQ(result->error(), c.error);
    }
  }
  EXPECT_EQ(seen.closes, 0);  // nothing was started for any of them
}

// Connects to the node and opens delivery; fails the test when it cannot.
RelayClient open_client(Runtime& rt, const FakeNode& node, Seen& seen, std::uint64_t token = 0) {
  // The token defaults to 0; tests that tell connections apart by token pass their own.
  auto result = rt.run(connect_to(rt, node.url(), std::nullopt, seen, quick_options(token)));
  if (!result || !result->ok()) {
    // ADD_FAILURE instead of an ASSERT macro, since those return without a value and cannot be
    // used in a function that returns a client. The test goes on with a default-constructed one.
    ADD_FAILURE() << (result ? result->error() : "connect did not finish");
    return RelayClient{};
  }
  result->value().deliver_frames();
  return std::move(*result).value();
}

// A payload such as {"n": 3}, used to number frames so that their order can be checked.
json::Value n(int i) { return json::Value::object({{"n", i}}); }

// The script sends nine messages after the hello, of which five are valid frames: n = 1, 2, 3, 4
// and one without a payload. The test expects those five in that order, then uses a request to
// show that the connection survived the rest.
TEST(RelayReader, HandsOnFramesInOrderAndDropsWhatIsNoFrame) {
  Seen seen;
  Runtime rt;
  FakeNode node([](FakePeer& p) {
    p.greet();
    p.send(frame_with_payload(new_frame(FrameKind::PresencePub), n(1)));
    // The next four messages must vanish: text that is not JSON, an envelope with pv 2, a mid that
    // is not a UUID, and a binary message. Were one handed on, it would take the place of n = 2 in
    // the loop below.
    p.send_text("not json at all");
    p.send_text(R"({"pv":2,"kind":"ping","mid":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","ts":1})");
    p.send_text(R"({"pv":1,"kind":"ping","mid":"not-a-uuid","ts":1})");
    p.send_binary("\x01\x02 binary");
    // Acknowledgements that name no waiting request are frames like any other.
    p.send(frame_with_payload(new_frame(FrameKind::Ack), n(2)));
    // Here ref_mid is a number, not a string, so it cannot name a request. The next frame has a
    // well-formed ref_mid, but a fresh one that no request is waiting for.
    p.send(frame_with_payload(new_frame(FrameKind::Ack), json::Value::object({{"n", 3}, {"ref_mid", 7}})));
    p.send(frame_with_payload(new_frame(FrameKind::Ack),
                              json::Value::object({{"n", 4}, {"ref_mid", new_mid()}})));
    p.send(new_frame(FrameKind::Ack));
    // Blocks until the client's ping arrives, which the test sends only after it has taken all
    // five frames. The n of 9 sets this reply apart from them.
    if (auto ping = p.read_frame()) p.send(FakePeer::reply_to(*ping, FrameKind::Pong, n(9)));
    p.until_closed();
  });
  RelayClient client = open_client(rt, node, seen);
  for (int i = 1; i <= 5; ++i) {
    auto f = seen.events.take();
    ASSERT_TRUE(f && *f) << "frame " << i;
    // Frames 1 to 4 carry their own position as n; the fifth is the bare ack, which must arrive
    // with its payload absent.
    if (i <= 4) {
      EXPECT_EQ((*f)->payload->get_u64("n"), std::optional<std::uint64_t>(i));
    } else {
      EXPECT_FALSE((*f)->payload);
    }
  }
  // The connection is still open after the junk and the binary message.
  auto pong = rt.run(relay_request(client, new_frame(FrameKind::Ping), {FrameKind::Pong}));
  ASSERT_TRUE(pong && pong->ok());
  EXPECT_EQ(pong->value().payload->get_u64("n"), std::optional<std::uint64_t>(9));
  client.close();
  auto end = seen.events.take();
  ASSERT_TRUE(end);
  // An event without a frame marks the end of the connection. It comes directly after the five
  // frames, so the pong went to its request and not to the frame callback.
  EXPECT_FALSE(*end);
  EXPECT_EQ(seen.closes, 1);
}

TEST(RelayReader, ServerCloseEndsEverythingOnce) {
  Seen seen;
  Runtime rt;
  FakeNode node([](FakePeer& p) {
    p.greet();
    // Reading the request first guarantees that it is already waiting when the node closes.
    // Otherwise the close could win the race, and the request would fail with the error for late
    // sends instead.
    auto request = p.read_frame();  // left unanswered
    p.send(frame_with_payload(new_frame(FrameKind::PresencePub), n(1)));
    p.close();
    p.until_closed();
  });
  RelayClient client = open_client(rt, node, seen);
  // Started, not run, because no reply will come: the test thread has to be free to watch the
  // events while the request waits.
  auto waiting = rt.start(relay_request(client, new_frame(FrameKind::KeypkgGet), {FrameKind::KeypkgGet}));
  auto last = seen.events.take();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->payload->get_u64("n"), std::optional<std::uint64_t>(1));
  auto end = seen.events.take();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "on_close comes after the last frame";

  auto ended = waiting->take();
  ASSERT_TRUE(ended);
  // The waiting request is ended by the close itself, with a text different from both a timeout
  // and the plain "connection closed" that later calls get.
  EXPECT_EQ(ended->error(), "connection closed while awaiting reply");
  EXPECT_EQ(send_frame(client, new_frame(FrameKind::Ping)).error(), "connection closed");
  auto late = rt.run(request_ack(client, new_frame(FrameKind::StoreSet)));
  EXPECT_EQ(late->error(), "connection closed");
  // Neither the interrupted request nor the late one may leave an entry behind.
  EXPECT_EQ(client.pending_replies()->size(), 0u);
  // Closing a client whose connection has already ended must not report the end a second time.
  client.close();
  EXPECT_EQ(seen.closes, 1);
}

// A node that stops reading cannot make the outgoing queue grow past its byte bound: the send
// that would pass it fails with the connection's error, the connection is closed, and every
// later send fails too.
TEST(RelayWriter, TheOutgoingQueueHasAByteBound) {
  Seen seen;
  Runtime rt;
  // Keeps the script, and with it the socket, alive without reading. It is declared before the
  // node so that it outlives the peer thread that waits on it.
  Mailbox<int> release;
  FakeNode node([&release](FakePeer& p) {
    p.greet();
    (void)release.take(std::chrono::seconds(30));  // reads nothing more
  });
  RelayConnectOptions options = quick_options();
  // 256 KiB against a pad of 16 KiB per frame: the pads of 16 queued frames alone reach the bound.
  options.send_queue_max_bytes = 256u << 10;
  auto result = rt.run(connect_to(rt, node.url(), std::nullopt, seen, options));
  ASSERT_TRUE(result && result->ok());
  RelayClient client = std::move(*result).value();
  client.deliver_frames();
  Frame big = frame_with_payload(new_frame(FrameKind::Ping),
                                 json::Value::object({{"pad", std::string(16u << 10, 'x')}}));
  // The socket's own buffers take some megabytes first; 64 MiB in all is far past them.
  int accepted = 0;
  // Starts out as success, so if no send fails, the assertion after the loop reports it.
  Result<void, std::string> sent = {};
  // At most 4096 frames of 16 KiB, which is 64 MiB. A successful send here means that the frame
  // was queued, not that the node has read it.
  for (; accepted < 4096; ++accepted) {
    sent = send_frame(client, big);
    if (!sent) break;
  }
  ASSERT_FALSE(sent.ok()) << "every one of " << accepted << " frames was queued";
  EXPECT_EQ(sent.error(), "connection closed");
  auto end = seen.events.take();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "the connection is closed";
  EXPECT_EQ(send_frame(client, new_frame(FrameKind::Ping)).error(), "connection closed");
  // Lets the script return now. FakeNode's destructor joins the peer thread, and shutting down the
  // socket does not wake a wait on this mailbox, so it would otherwise last up to the 30 seconds.
  release.put(1);
}

TEST(RelayRequest, LateReplyGoesToOnFrame) {
  Seen seen;
  Runtime rt;
  Mailbox<std::string> asked;
  // Holds the reply back until the test has seen the timeout, so the reply is late by construction
  // and not by a sleep.
  Mailbox<bool> go;
  FakeNode node([&](FakePeer& p) {
    p.greet();
    auto request = p.read_frame();
    asked.put(request->mid);
    go.take();
    p.send(FakePeer::reply_to(*request, FrameKind::KeypkgGet));
    p.until_closed();
  });
  RelayClient client = open_client(rt, node, seen);
  auto result = rt.run(relay_request(client, new_frame(FrameKind::KeypkgGet), {FrameKind::KeypkgGet}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), "request timeout");
  // The timeout removes the waiting entry. That is what makes the reply below an ordinary frame:
  // its ref_mid no longer names a pending request.
  EXPECT_EQ(client.pending_replies()->size(), 0u);
  auto mid = asked.take();
  go.put(true);
  auto late = seen.events.take();
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->payload->get_string("ref_mid"), mid);
  client.close();
}

// Replies are matched by the request they name, never by kind alone.
TEST(RelayRequest, RepliesGoToTheRequestTheyName) {
  Seen seen;
  Runtime rt;
  FakeNode node([](FakePeer& p) {
    p.greet();
    std::map<std::string, Frame> by_tag;
    // Nothing is answered until all four requests are in. They are filed by tag, so the script
    // does not depend on the order in which they arrive.
    for (int i = 0; i < 4; ++i) {
      auto f = p.read_frame();
      by_tag[*f->payload->get_string("tag")] = *f;
    }
    // A presence change arrives while a presence.sub waits: it answers nothing.
    p.send(frame_with_payload(new_frame(FrameKind::PresencePub),
                              json::Value::object({{"account_id", "AAAA-BBBB"}, {"online", true}})));
    // k2 is answered before k1 although it was started later. Both are of the same kind, so
    // matching by kind or by age would swap the two results.
    p.send(FakePeer::reply_to(by_tag["k2"], FrameKind::KeypkgGet, json::Value::object({{"who", "k2"}})));
    p.send(FakePeer::reply_to(by_tag["k1"], FrameKind::KeypkgGet, json::Value::object({{"who", "k1"}})));
    // A reply of a kind the request does not expect is no answer to it.
    p.send(FakePeer::reply_to(by_tag["sub"], FrameKind::KeypkgGet, json::Value::object({{"who", "odd"}})));
    p.send(FakePeer::reply_to(by_tag["sub"], FrameKind::PresencePub, json::Value::object({{"who", "sub"}})));
    // The err names its request and is taken as its reply: the test expects a successful result
    // holding a frame of kind Err, not a failed result.
    p.send(FakePeer::reply_to(by_tag["reg"], FrameKind::Err,
                              json::Value::object({{"code", "E_AUTH"}, {"msg", "no"}, {"who", "reg"}})));
    p.until_closed();
  });
  RelayClient client = open_client(rt, node, seen);
  auto tagged = [](FrameKind kind, const char* tag) {
    return frame_with_payload(new_frame(kind), json::Value::object({{"tag", tag}}));
  };
  // All four are started before any result is taken. Running the first to its end would block,
  // since the node reads four requests before it replies.
  auto k1 = rt.start(relay_request(client, tagged(FrameKind::KeypkgGet, "k1"), {FrameKind::KeypkgGet, FrameKind::Err}));
  auto k2 = rt.start(relay_request(client, tagged(FrameKind::KeypkgGet, "k2"), {FrameKind::KeypkgGet, FrameKind::Err}));
  auto sub = rt.start(relay_request(client, tagged(FrameKind::PresenceSub, "sub"), {FrameKind::PresencePub, FrameKind::Err}));
  auto reg = rt.start(request_ack(client, tagged(FrameKind::Register, "reg")));

  struct Expect {
    std::shared_ptr<Mailbox<Result<Frame, std::string>>> box;
    FrameKind kind;
    const char* who;
  };
  for (auto& e : {Expect{k1, FrameKind::KeypkgGet, "k1"}, Expect{k2, FrameKind::KeypkgGet, "k2"},
                  Expect{sub, FrameKind::PresencePub, "sub"}, Expect{reg, FrameKind::Err, "reg"}}) {
    SCOPED_TRACE(e.who);
    auto r = e.box->take();
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(r->value().kind, e.kind);
    EXPECT_EQ(r->value().payload->get_string("who"), std::optional<std::string>(e.who));
  }
  // The two frames that answered nothing come out in the order they were sent: the presence
  // change, which names no request, then the keypkg reply to "sub", whose kind that request does
  // not accept.
  auto change = seen.events.take();
  ASSERT_TRUE(change && *change);
  EXPECT_EQ((*change)->payload->get_string("account_id"), std::optional<std::string>("AAAA-BBBB"));
  auto odd = seen.events.take();
  ASSERT_TRUE(odd && *odd);
  EXPECT_EQ((*odd)->payload->get_string("who"), std::optional<std::string>("odd"));
  client.close();
}

// A reply read on one connection never answers a request made on another; the frame reaches
// the callbacks of its own connection, which carry that connection's token.
TEST(RelayRequest, ReplyOnAnotherConnectionAnswersNothing) {
  Seen seen_old, seen_new;
  Runtime rt;
  // Carries the mid of the request made on the new connection over to the old node, which then
  // sends an ack naming it.
  Mailbox<std::string> forward;
  Mailbox<bool> go;
  Mailbox<std::string> asked;
  FakeNode old_node([&](FakePeer& p) {
    p.greet();
    auto mid = forward.take();
    p.send(frame_with_payload(new_frame(FrameKind::Ack),
                              json::Value::object({{"ref_mid", *mid}, {"who", "old"}})));
    p.until_closed();
  });
  FakeNode new_node([&](FakePeer& p) {
    p.greet();
    auto request = p.read_frame();
    asked.put(request->mid);
    go.take();
    p.send(FakePeer::reply_to(*request, FrameKind::Ack, json::Value::object({{"who", "new"}})));
    p.until_closed();
  });
  const std::uint64_t old_token = new_connection_token();
  const std::uint64_t new_token = new_connection_token();
  std::vector<std::uint64_t> tokens_seen;
  std::mutex tokens_mutex;
  // Builds a frame callback that notes its connection's token before passing the frame on. The
  // token is captured by copy because the parameter is gone by the time the callback runs; the
  // Seen must outlive the client.
  auto tagging = [&](Seen& s, std::uint64_t token) {
    return [&, token](Frame f) {
      {
        std::lock_guard lock(tokens_mutex);
        tokens_seen.push_back(token);
      }
      s.events.put(std::move(f));
    };
  };
  auto open = [&](FakeNode& node, Seen& s, std::uint64_t token) {
    // Calls relay_connect directly, since this test needs its own frame callback in place of the
    // usual one.
    auto r = rt.run(relay_connect(rt.io.get_executor(), node.url(), std::nullopt, tagging(s, token),
                                  s.on_close(), quick_options(token)));
    r->value().deliver_frames();
    return std::move(*r).value();
  };
  RelayClient old_client = open(old_node, seen_old, old_token);
  RelayClient new_client = open(new_node, seen_new, new_token);
  EXPECT_EQ(old_client.token(), old_token);
  EXPECT_EQ(new_client.token(), new_token);

  auto request = rt.start(request_ack(new_client, new_frame(FrameKind::StoreSet)));
  // Waiting for the mid proves that the new node has read the request, so it is pending when the
  // old node's ack goes out.
  forward.put(*asked.take());
  auto stray = seen_old.events.take();
  ASSERT_TRUE(stray && *stray);
  EXPECT_EQ((*stray)->payload->get_string("who"), std::optional<std::string>("old"));
  // The real reply is released only after the stray ack was seen on the old connection. A client
  // that matched across connections would already have completed the request with "old".
  go.put(true);
  auto reply = request->take();
  ASSERT_TRUE(reply && reply->ok());
  EXPECT_EQ(reply->value().payload->get_string("who"), std::optional<std::string>("new"));
  {
    std::lock_guard lock(tokens_mutex);
    // Exactly one frame reached a callback, the stray one, under the old token. The real reply
    // went to its request and so left no entry for the new token.
    EXPECT_EQ(tokens_seen, std::vector<std::uint64_t>{old_token});
  }
  old_client.close();
  new_client.close();
}

}  // namespace
}  // namespace qv::test
