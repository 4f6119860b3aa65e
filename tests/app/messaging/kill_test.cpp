// A receiving back end killed at random moments during a burst: every message that the node
// was told is acknowledged must be in the store after a restart, and none twice. A sending
// back end killed at random moments during a burst of sends, restarted, sending on: no
// ratchet header (dh, n) reaches the node twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>

#include "core/encoding.hpp"
#include "tests/app/store/store_fixture.hpp"
#include "tests/app/support/flow_fixture.hpp"

namespace qv::testing {
namespace {

// Tells the parent, through a pipe, one line for each frame queued that `line_of` gives one.
class PipeLink : public NodeLink {
 public:
  explicit PipeLink(int fd) : fd_(fd) {}
  Result<void, std::string> send_frame(const Frame& frame) override {
    auto line = line_of(frame);
    if (!line) return err(line.error());
    if (line->empty()) return {};
    if (::write(fd_, line->data(), line->size()) != static_cast<ssize_t>(line->size()))
      return err(std::string("connection closed"));
    return {};
  }
  boost::asio::awaitable<Result<Frame, std::string>> request(Frame, std::vector<FrameKind>) override {
    co_return err(std::string("request timeout"));
  }

 protected:
  // The line to tell, with its newline; empty for a frame the parent is not told of.
  virtual Result<std::string, std::string> line_of(const Frame& frame) = 0;

 private:
  int fd_;
};

// The message id of every acknowledgement.
class AckLink : public PipeLink {
 public:
  using PipeLink::PipeLink;

 protected:
  Result<std::string, std::string> line_of(const Frame& frame) override {
    if (frame.kind != FrameKind::Ack) return std::string();
    return *frame.payload->get_string("ref_mid") + "\n";
  }
};

// Runs `burst` in a child that writes lines into the pipe end it is given. Once `kill_after`
// lines have been read, the child is killed; every line it wrote goes to `take`, those queued
// before the kill too.
void kill_during(const std::function<int(int)>& burst, int kill_after,
                 const std::function<void(const std::string&)>& take) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child child([&] {
    close(fds[0]);
    return burst(fds[1]);
  });
  close(fds[1]);
  ASSERT_TRUE(child.started());
  std::string pending;
  int seen = 0;
  char buf[4096];
  auto take_lines = [&] {
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      take(pending.substr(0, nl));
      ++seen;
    }
  };
  while (seen < kill_after) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    take_lines();
  }
  child.kill();
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) pending.append(buf, static_cast<std::size_t>(n));
  take_lines();
  close(fds[0]);
  child.wait();
}

Key32 seed7() {
  Key32 s;
  s.fill(7);
  return s;
}

constexpr int kBurst = 300;

int receive_burst(const std::filesystem::path& dir, int round, int fd) {
  Headless back(dir);
  Context& ctx = back.context();
  auto link = std::make_shared<AckLink>(fd);
  ctx.link_source().set([link] { return NodeLinkPtr(link); });
  if (!db::open_local_store(ctx.app, ctx.data_dir(), seed7(), "me", 1)) return 2;
  Peer peer = Peer::starting_with(identity_of(7), static_cast<std::uint8_t>(20 + round));
  {
    std::lock_guard a(ctx.app.unlocked_identity.mutex);
    std::lock_guard b(ctx.app.db.mutex);
    (void)db::upsert_contact(*ctx.app.db.value, peer.account(), "p");
  }
  const std::string me = short_key_code(identity_of(7).ik());
  for (int i = 0; i < kBurst; ++i) {
    AppMessage m = new_app_message(AppMessageType::ChatText,
                                   json::Value::object({{"text", "m" + std::to_string(i)}}));
    Frame f = peer.frame(m, me);
    f.mid = m.id;  // so that the parent can look the acknowledged message up
    handle_relay_frame(ctx, std::move(f));
  }
  (void)ctx.saver().wait_saved();
  return 0;
}

// With the number of messages in the store before the burst.
class KilledReceiver : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KilledReceiver, EveryAcknowledgedMessageIsStoredOnce) {
  TempFolder root;
  const auto dir = root.path() / "quorvel";
  if (GetParam() > 0) {
    App app;
    ASSERT_TRUE(db::open_local_store(app, dir, seed7(), "me", 1).ok());
    std::lock_guard a(app.unlocked_identity.mutex);
    std::lock_guard b(app.db.mutex);
    prefill_messages(*app.db.value, "P", GetParam(),
                     app.unlocked_identity.value->db_key.span());
  }
  std::mt19937 rng(2024);
  std::set<std::string> acknowledged;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int kill_after = std::uniform_int_distribution<int>(1, kBurst)(rng);
    // Acknowledgements that were queued before the kill count too.
    ASSERT_NO_FATAL_FAILURE(kill_during([&](int fd) { return receive_burst(dir, round, fd); }, kill_after,
                                        [&](const std::string& mid) { acknowledged.insert(mid); }));
  }
  ASSERT_FALSE(acknowledged.empty());

  App app;
  ASSERT_TRUE(db::open_local_store(app, dir, seed7(), "me", 1).ok());
  std::lock_guard lock(app.db.mutex);
  auto& conn = app.db.value->connection;
  for (const auto& mid : acknowledged) {
    auto found = db::find_message(*app.db.value, mid);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found->has_value()) << mid;
  }
  auto st = conn.prepare("SELECT COUNT(*), COUNT(DISTINCT mid) FROM messages").value();
  ASSERT_EQ(st.step().value(), sqlite::Step::Row);
  EXPECT_EQ(st.column_int64(0), st.column_int64(1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, KilledReceiver, ::testing::Values(0, 100000));

// The ratchet header of every message frame.
class HeaderLink : public PipeLink {
 public:
  using PipeLink::PipeLink;

 protected:
  Result<std::string, std::string> line_of(const Frame& frame) override {
    if (frame.kind != FrameKind::Msg) return std::string();
    auto env = envelope_from_msg_payload(frame.payload);
    if (!env) return err(std::string("not an envelope"));
    const RatchetHeader& h = envelope_ratchet_header(*env);
    return base64_encode(h.dh.data(), h.dh.size()) + " " + std::to_string(h.n) + "\n";
  }
};

int send_burst(const std::filesystem::path& dir, const std::string& peer_account, int fd) {
  Headless back(dir);
  Context& ctx = back.context();
  auto link = std::make_shared<HeaderLink>(fd);
  ctx.link_source().set([link] { return NodeLinkPtr(link); });
  if (!db::open_local_store(ctx.app, ctx.data_dir(), seed7(), "me", 1)) return 2;
  for (int i = 0; i < kBurst; ++i)
    (void)back.invoke("send_text", json::Value::object({{"accountId", peer_account},
                                                        {"text", "m" + std::to_string(i)}}));
  return 0;
}

TEST(KilledSender, NoHeaderReachesTheNodeTwice) {
  TempFolder root;
  const auto dir = root.path() / "quorvel";
  Peer peer = Peer::starting_with(identity_of(7), 30);
  {
    // The peer's first text leaves a session in the store.
    Headless back(dir);
    Context& ctx = back.context();
    ASSERT_TRUE(db::open_local_store(ctx.app, ctx.data_dir(), seed7(), "me", 1).ok());
    {
      std::lock_guard a(ctx.app.unlocked_identity.mutex);
      std::lock_guard b(ctx.app.db.mutex);
      ASSERT_TRUE(db::upsert_contact(*ctx.app.db.value, peer.account(), "p").ok());
      ASSERT_TRUE(db::set_contact_device_id(*ctx.app.db.value, peer.account(), peer.device).ok());
    }
    handle_relay_frame(ctx, peer.text("hello", short_key_code(identity_of(7).ik())));
    ASSERT_TRUE(ctx.saver().wait_saved().ok());
  }
  std::mt19937 rng(4711);
  std::set<std::string> headers;
  std::size_t frames = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int kill_after = std::uniform_int_distribution<int>(1, kBurst)(rng);
    // Frames queued before the kill reached the node too.
    ASSERT_NO_FATAL_FAILURE(kill_during(
        [&](int fd) { return send_burst(dir, peer.account(), fd); }, kill_after, [&](const std::string& header) {
          ++frames;
          EXPECT_TRUE(headers.insert(header).second) << "header sealed twice: " << header;
        }));
  }
  EXPECT_GT(frames, 6u);
}

}  // namespace
}  // namespace qv::testing
