/*
 * Talks to a listening node over its port and checks the lowest layer: hello replies, unreadable
 * or oversized text, binary messages, pings and frame kinds the node does not serve. Most tests
 * finish with a hello exchange, because a correct reply shows that the connection survived
 * whatever came before. Exceeding the text size limit is the case here that ends the connection.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/relay/test_client.hpp"

namespace qv::relay::test {
namespace {

Frame bare(FrameKind kind) {
  return new_frame(kind);
}

// Returns the fingerprint only when the kind, the referenced mid, version 1 and the presence of a
// server time all hold. One comparison with node.fp() therefore checks the whole reply, since a
// failed check gives an empty optional.
std::optional<std::string> hello_fp(const std::optional<Frame>& f, const std::string& ref_mid) {
  if (!f || f->kind != FrameKind::Hello || !f->payload) return std::nullopt;
  if (f->payload->get_string("ref_mid") != ref_mid) return std::nullopt;
  if (f->payload->get_u64("version") != std::optional<std::uint64_t>(1)) return std::nullopt;
  if (!f->payload->get_u64("server_time")) return std::nullopt;
  return f->payload->get_string("node_fp");
}

TEST(NodeServer, HelloAnswersEveryTime) {
  TestNode node;
  TestNode other;
  EXPECT_NE(node.fp(), other.fp());
  EXPECT_EQ(node.fp().size(), 16u);

  TestClient c(node.port());
  Frame h1 = bare(FrameKind::Hello), h2 = bare(FrameKind::Hello);
  auto r1 = c.request(h1);
  auto r2 = c.request(h2);
  EXPECT_EQ(hello_fp(r1, h1.mid), node.fp());
  EXPECT_EQ(hello_fp(r2, h2.mid), node.fp());
  EXPECT_NE(r1->mid, r2->mid);
  // The first connection of a node gets id 0.
  auto state = node.state();
  EXPECT_TRUE(state->find_connection(0));
}

TEST(NodeServer, UnreadableTextIsAnsweredAndConnectionStays) {
  // One text for each way of failing: no JSON at all, another protocol version, a malformed mid,
  // and a kind in the wrong letter case.
  const std::string texts[] = {
      "not json",
      R"({"pv":2,"kind":"hello","mid":"0190a3c2-7e11-7abc-8def-0123456789ab"})",
      R"({"pv":1,"kind":"hello","mid":"nope"})",
      R"({"pv":1,"kind":"Hello","mid":"0190a3c2-7e11-7abc-8def-0123456789ab"})",
  };
  TestNode node;
  TestClient c(node.port());
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    c.send_text(text);
    auto reply = c.read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->kind, FrameKind::Err);
    // The whole payload is compared, so it must hold these two members and no "ref_mid", even
    // where the text contained a readable mid. The message is taken from the same parser, so its
    // wording is not repeated here.
    json::Value expected = json::Value::object(
        {{"code", "E_VERSION"}, {"msg", fmt_core_error(parse_frame(text).error())}});
    EXPECT_EQ(reply->payload, expected);
    Frame h = bare(FrameKind::Hello);
    EXPECT_EQ(hello_fp(c.request(h), h.mid), node.fp());
  }
}

// A hello frame whose text is exactly n bytes long, padded in a member the reader skips.
std::string hello_of_size(std::size_t n) {
  Frame h = bare(FrameKind::Hello);
  std::string text = *serialize_frame(h);
  // Cuts off the closing brace and appends one more member, which the tail closes again. n must be
  // at least the length of head and tail together, or the unsigned subtraction below wraps.
  std::string head = text.substr(0, text.size() - 1) + ",\"pad\":\"";
  std::string tail = "\"}";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(NodeServer, TextSizeLimit) {
  TestNode node;
  TestClient c(node.port());
  std::string largest = hello_of_size(FRAME_TEXT_MAX_BYTES);
  ASSERT_EQ(largest.size(), FRAME_TEXT_MAX_BYTES);
  c.send_text(largest);
  auto reply = c.read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, FrameKind::Hello);

  c.send_text(hello_of_size(FRAME_TEXT_MAX_BYTES + 1));
  EXPECT_FALSE(c.read_text());
  EXPECT_TRUE(c.closed());
  // The client may notice the close before the node has removed its entry, so the count is polled
  // instead of read once.
  EXPECT_TRUE(TestNode::eventually([&] { return node.connection_count() == 0; }));
}

TEST(NodeServer, BinaryIgnoredPingAnswered) {
  TestNode node;
  TestClient c(node.port());
  // The hex escape ends at the blank; a following hexadecimal digit would be taken as part of it.
  c.send_binary("\x01\x02 not a frame");
  c.ping("P-123");
  Frame h = bare(FrameKind::Hello);
  EXPECT_EQ(hello_fp(c.request(h), h.mid), node.fp());
  EXPECT_EQ(c.pongs(), std::vector<std::string>{"P-123"});
}

TEST(NodeServer, UnsupportedKinds) {
  TestNode node;
  TestClient c(node.port());
  // These kinds parse correctly, so unlike unreadable text the error can refer to the mid of the
  // frame it answers.
  for (FrameKind kind :
       {FrameKind::Pong, FrameKind::Err, FrameKind::PresencePub, FrameKind::SubkeyAuth}) {
    SCOPED_TRACE(std::string(frame_kind_name(kind)));
    Frame f = bare(kind);
    auto e = error_of(c.request(f));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ErrorCode::E_VERSION);
    EXPECT_EQ(e->msg, "unsupported in MVP");
    EXPECT_EQ(e->ref_mid, f.mid);
  }
}

TEST(NodeServer, SendToUnknownConnectionIsIgnored) {
  TestNode node;
  TestClient c(node.port());
  // The sole client here has id 0, so 12345 matches nothing. The call must return quietly and
  // leave the existing connection usable.
  node_send_frame(*node.state(), 12345, bare(FrameKind::Ping));
  Frame h = bare(FrameKind::Hello);
  EXPECT_EQ(hello_fp(c.request(h), h.mid), node.fp());
}

}  // namespace
}  // namespace qv::relay::test
