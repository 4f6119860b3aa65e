// Back ends moving files to each other through a home node on 127.0.0.1 and real peer
// connections, driven through the dispatcher as the page drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "app/commands/connect_node.hpp"
#include "app/state/relay_slot.hpp"
#include "app/messaging/file_protocol.hpp"
#include "app/transfer/file_events.hpp"
#include "app/transfer/file_transfer.hpp"
#include "app/transfer/gst_peer.hpp"
#include "netns/local_offer.hpp"
#include "netns/netns_env.hpp"
#include "support/process_held.hpp"
#include "tests/app/support/node_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that differ from one position, and one file, to the next.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + seed + (i >> 12));
  return bytes;
}

// The "sent" values of a file's progress events: the running total after each chunk.
std::vector<std::uint64_t> running_totals(std::uint64_t size) {
  std::vector<std::uint64_t> out;
  std::uint64_t total = 0;
  for (auto n : rtc::chunk_lengths(size)) out.push_back(total += n);
  return out;
}

// Takes what the back ends write to std::cerr while it lives; other threads may write while
// the test reads.
class CerrCapture : public std::streambuf {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(this)) {}
  ~CerrCapture() override { std::cerr.rdbuf(previous_); }

  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }
  // Waits until `line` has been written in full.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) { return wait_for(line, 1, limit); }
  // Waits until `line` has been written `times` times.
  bool wait_for(const std::string& line, std::size_t times, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return count(text_, line) >= times; });
  }
  static std::size_t count(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
    return n;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) append(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }

 private:
  void append(const std::string& s) {
    {
      std::lock_guard lock(m_);
      text_ += s;
    }
    changed_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable changed_;
  std::string text_;
  std::streambuf* previous_;
};

class SendFile : public NodeBackend {
 protected:
  struct Person {
    std::string account;
    std::unique_ptr<Headless> back;
    Answer call(std::string_view name, Value args) { return back->invoke(name, std::move(args)); }
  };

  void SetUp() override {
    QV_REQUIRE_NETNS();
    NodeBackend::SetUp();
    alice_ = person("alice", alice_limits_);
    bob_ = person("bob", bob_limits_);
    introduce(alice_, bob_);
  }
  void TearDown() override {
    alice_.back.reset();
    bob_.back.reset();
    NodeBackend::TearDown();
  }

  Person person(const std::string& name, rtc::TransferLimits limits = {}) {
    Settings s;
    s.route_probe_address = "127.0.0.1";
    s.ice_loopback = true;
    s.file_transfer = limits;
    Person p{"", std::make_unique<Headless>(root_.path() / name, s)};
    std::swap(back_, p.back);
    p.account = unlock_new_identity(name);
    std::swap(back_, p.back);
    auto c = p.call("connect_node", Value::object({{"url", node_.url()}, {"expectedFp", node_.fp()}}));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return p;
  }
  // `from` adds `to` and sends a first text, which gives `to` its side of the session; `to`
  // then names `from`, which makes `from` a contact whose offers `to` takes. A stranger has the
  // session only.
  static void introduce(Person& from, Person& to, bool contact = true) {
    ASSERT_TRUE(from.call("add_contact", Value::object({{"accountId", to.account}, {"nickname", ""}})).ok());
    auto sent = from.call("send_text", Value::object({{"accountId", to.account}, {"text", "hi"}}));
    ASSERT_TRUE(sent.ok()) << sent.error();
    const std::string mid = *sent->get_string("mid");
    ASSERT_TRUE(to.back->wait_event(
        [&](const std::string& n, const Value& v) {
          return n == events::kMessage && v.get_string("mid") == mid;
        },
        30s));
    if (contact) {
      auto named = to.call("rename_contact", Value::object({{"accountId", from.account}, {"nickname", "friend"}}));
      ASSERT_TRUE(named.ok()) << named.error();
    }
  }
  static Answer send_file(Person& from, const Person& to, const std::filesystem::path& path) {
    return from.call("send_file", Value::object({{"accountId", to.account}, {"path", path.string()}}));
  }
  Answer send_file(const std::filesystem::path& path) { return send_file(alice_, bob_, path); }
  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    auto p = root_.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::optional<Value> end_event(Person& p, const std::string& mid) {
    auto e = p.back->wait_event(
        [&](const std::string& n, const Value& v) {
          return n == rtc::kFileEvent && v.get_string("mid") == mid && v.get_string("state");
        },
        60s);
    if (!e) return std::nullopt;
    return e->second;
  }
  static std::vector<std::uint64_t> progress(Person& p, const std::string& mid) {
    std::vector<std::uint64_t> out;
    for (const auto& [name, v] : p.back->events())
      if (name == rtc::kFileEvent && v.get_string("mid") == mid && !v.get_string("state"))
        out.push_back(v.get_u64("sent").value_or(0));
    return out;
  }
  // Waits for both ends of the transfer `mid` and checks what each reported and the bytes that
  // arrived.
  static void expect_arrived(Person& from, Person& to, const std::string& mid, const std::string& name,
                             const std::string& bytes, const std::vector<std::uint64_t>& expected_progress) {
    auto sent = end_event(from, mid);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->get_string("state"), "sent") << sent->get_string("error").value_or("");
    EXPECT_EQ(sent->get_string("account_id"), to.account);
    auto got = end_event(to, mid);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->get_string("state"), "received") << got->get_string("error").value_or("");
    EXPECT_EQ(got->get_string("account_id"), from.account);
    EXPECT_EQ(got->get_string("name"), name);
    EXPECT_EQ(got->get_u64("size"), bytes.size());
    EXPECT_EQ(read_all(*got->get_string("path")), bytes);
    EXPECT_EQ(progress(from, mid), expected_progress);
  }
  // Runs one transfer from alice to bob to its end.
  void transfer(const std::string& name, const std::string& bytes,
                const std::vector<std::uint64_t>& expected_progress, bool try_second = false) {
    SCOPED_TRACE(name);
    auto path = write_file(name, bytes);
    auto started = send_file(path);
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string mid = *started->get_string("mid");
    if (try_second) {
      auto again = send_file(path);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error(), "该联系人已有文件正在发送，请稍后再试");
    }
    expect_arrived(alice_, bob_, mid, name, bytes, expected_progress);
  }

  // Sends one signal as `from` would, straight through its sealing and its node connection.
  static void signal(Person& from, const Person& to, rtc::SignalPayload sig) {
    Context& ctx = from.back->context();
    auto sent = boost::asio::co_spawn(ctx.io(), send_rtc_signal(ctx, to.account, std::move(sig)),
                                      boost::asio::use_future)
                    .get();
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  static std::set<std::string> receiving(Person& p) {
    App& app = p.back->context().app;
    std::lock_guard lock(app.receiving_files.mutex);
    return app.receiving_files.value;
  }
  // Waits for the receives in progress to become `want`.
  static bool wait_receiving(Person& p, const std::set<std::string>& want) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      if (receiving(p) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::size_t file_events(Person& p) {
    std::size_t n = 0;
    for (const auto& [name, v] : p.back->events()) n += name == rtc::kFileEvent;
    return n;
  }
  static bool wait_file_events(Person& p, std::size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (file_events(p) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  LoopbackNode node_;
  rtc::TransferLimits alice_limits_, bob_limits_;
  Person alice_, bob_;
};

TEST_F(SendFile, FilesArriveByteForByteWithTheirProgress) {
  // A file that cannot be read is refused and leaves the contact free for the next send.
  auto missing = send_file(root_.path() / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取文件失败：", 0), 0u) << missing.error();

  transfer("data.bin", pattern(40000, 7), {16384, 32768, 40000}, /*try_second=*/true);
  // The next transfer to the same contact starts at once and needs its own answer waiter,
  // which the first one's clean-up must leave alone.
  transfer("empty.txt", "", {});
}

// Transfers that overlap share nothing: alice sends to two contacts at once while carol, one
// of them, sends to bob too. Every file arrives whole, and each end reports its own transfer.
TEST_F(SendFile, SeveralTransfersAtOnce) {
  Person carol = person("carol");
  introduce(carol, bob_);
  introduce(alice_, carol);
  struct Case {
    Person* from;
    Person* to;
    std::string name;
    std::size_t size;
  };
  const Case cases[] = {
      {&alice_, &bob_, "to-bob.bin", 300000},
      {&alice_, &carol, "to-carol.bin", 1 << 20},
      {&carol, &bob_, "from-carol.bin", 200001},
  };
  std::vector<std::string> mids, contents;
  unsigned seed = 1;
  for (const auto& c : cases) {
    contents.push_back(pattern(c.size, seed++));
    auto started = send_file(*c.from, *c.to, write_file(c.name, contents.back()));
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error();
    mids.push_back(*started->get_string("mid"));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expect_arrived(*cases[i].from, *cases[i].to, mids[i], cases[i].name, contents[i],
                   running_totals(cases[i].size));
  }
}

class SendFileWithoutNode : public SendFile {
 protected:
  SendFileWithoutNode() { alice_limits_.send.answer = 1500ms; }
};

// Without a node the offer cannot leave: that goes to standard error only, the transfer waits
// for its answer as usual, and the wait ends it with an error.
TEST_F(SendFileWithoutNode, TheAnswerWaitEndsTheTransfer) {
  App& app = alice_.back->context().app;
  close_installed_connection(app);
  CerrCapture cerr;
  auto started = send_file(write_file("lost.bin", pattern(1000, 3)));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::string mid = *started->get_string("mid");

  auto ended = end_event(alice_, mid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->to_json(),
            rtc::file_send_error_payload(bob_.account, "等待 answer 超时/对端断开", mid).to_json());
  const std::string line = "[rtc] 信令发送失败：节点未连接\n";
  EXPECT_TRUE(cerr.wait_for(line, 10s)) << cerr.text();
  EXPECT_EQ(cerr.text(), line);
  // The contact is free for the next transfer, and bob never heard of this one.
  {
    std::lock_guard lock(app.sending_files.mutex);
    EXPECT_TRUE(app.sending_files.value.empty());
  }
  {
    std::lock_guard lock(app.unlocked_identity.mutex);
    ASSERT_TRUE(app.unlocked_identity.value);
    EXPECT_TRUE(app.unlocked_identity.value->answer_waiters.empty());
  }
  EXPECT_FALSE(bob_.back->wait_event([](const std::string& n, const Value&) { return n == rtc::kFileEvent; }, 0ms));
}


// A complete offer from a real peer connection, as a sender makes it; nobody ever answers it.
rtc::SignalPayload real_offer() {
  auto pc = rtc::gst_peer_factory({.loopback_candidates = true})().value();
  auto channel = pc->create_data_channel("file-offer").value();
  make_local_offer(*pc);
  rtc::SignalPayload s = rtc::signal_from_offer(*pc->local_description());
  pc->close();
  return s;
}

const rtc::SignalPayload kJunkOffer{"offer", "offer", "junk"};

std::string refused_line(const std::string& why) { return "[rtc] 已拒收文件：" + why + "\n"; }

class SendFileToStranger : public SendFile {
 protected:
  SendFileToStranger() {
    stranger_limits_.send.answer = 1500ms;
    bob_limits_.receive.header = 5s;  // for the offer that is never connected
  }
  void SetUp() override {
    SendFile::SetUp();
    if (IsSkipped()) return;
    stranger_ = person("stranger", stranger_limits_);
    introduce(stranger_, bob_, /*contact=*/false);
  }
  void TearDown() override {
    stranger_.back.reset();
    SendFile::TearDown();
  }
  rtc::TransferLimits stranger_limits_;
  Person stranger_;
};

// Someone who has a session with bob but is not his contact gets nothing built: no answer (so
// the sender's wait for one ends its transfer), no file, no event, one line on standard error.
TEST_F(SendFileToStranger, AnOfferFromAStrangerIsDropped) {
  CerrCapture cerr;
  auto started = send_file(stranger_, bob_, write_file("unasked.bin", pattern(5000, 1)));
  ASSERT_TRUE(started.ok()) << started.error();
  auto ended = end_event(stranger_, *started->get_string("mid"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->get_string("error"), "等待 answer 超时/对端断开");
  EXPECT_EQ(cerr.text(), refused_line(stranger_.account + " 不是联系人"));
  EXPECT_EQ(file_events(bob_), 0u);
  EXPECT_FALSE(std::filesystem::exists(bob_.back->context().data_dir() / "downloads"));
  EXPECT_TRUE(receiving(bob_).empty());
}

// However offers end (turned away, failed, completed), the process keeps no thread and no
// descriptor of theirs.
TEST_F(SendFileToStranger, OffersLeaveNoThreadOrDescriptorBehind) {
  // The first transfer starts what GStreamer keeps for the whole process.
  transfer("warm.bin", pattern(1000, 9), {1000});
  const Held before = held_now();
  {
    CerrCapture cerr;
    for (int i = 0; i < 1000; ++i) signal(stranger_, bob_, kJunkOffer);
    EXPECT_TRUE(cerr.wait_for(refused_line(stranger_.account + " 不是联系人"), 1000, 60s));
  }
  // A contact's offers that go wrong: one that does not read, one that is never connected.
  struct Case {
    const char* what;
    rtc::SignalPayload offer;
  };
  const Case failing[] = {{"junk", kJunkOffer}, {"never connected", real_offer()}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.what);
    const std::size_t seen = file_events(bob_);
    signal(alice_, bob_, c.offer);
    ASSERT_TRUE(wait_file_events(bob_, seen + 1));
  }
  for (int i = 0; i < 20; ++i) transfer("file-" + std::to_string(i) + ".bin", pattern(40000, i), {16384, 32768, 40000});

  // Threads and descriptors go when the last reference to them does, which may be a moment
  // after the end events.
  Held after = held_now();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       (after.threads > before.threads || after.fds > before.fds) && std::chrono::steady_clock::now() < until;
       after = held_now())
    std::this_thread::sleep_for(20ms);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_EQ(file_events(bob_), 21u + std::size(failing));
}

class SendFileManyAtOnce : public SendFile {
 protected:
  SendFileManyAtOnce() { bob_limits_.receive.header = 3s; }
};

// One receive per contact at a time, and three at once in all: the others are turned away
// like a stranger's until one ends.
TEST_F(SendFileManyAtOnce, AFourthReceiveIsTurnedAway) {
  Person carol = person("carol"), dave = person("dave"), erin = person("erin");
  for (Person* p : {&carol, &dave, &erin}) introduce(*p, bob_);
  const rtc::SignalPayload offer = real_offer();
  CerrCapture cerr;
  for (Person* p : {&alice_, &carol, &dave}) signal(*p, bob_, offer);
  ASSERT_TRUE(wait_receiving(bob_, {alice_.account, carol.account, dave.account}));

  signal(erin, bob_, offer);
  signal(alice_, bob_, offer);
  EXPECT_TRUE(cerr.wait_for(refused_line("已有 3 个文件正在接收"), 10s)) << cerr.text();
  EXPECT_TRUE(cerr.wait_for(refused_line(alice_.account + " 已有文件正在接收"), 10s)) << cerr.text();

  // The three that were taken answer, wait for a header that never comes, and end.
  ASSERT_TRUE(wait_receiving(bob_, {}));
  std::multiset<std::string> ended;
  for (const auto& [name, v] : bob_.back->events())
    if (name == rtc::kFileEvent) {
      EXPECT_EQ(v.get_string("error"), "等文件头超时");
      ended.insert(v.get_string("account_id").value_or(""));
    }
  EXPECT_EQ(ended, (std::multiset<std::string>{alice_.account, carol.account, dave.account}));
  // Then there is room again.
  signal(erin, bob_, offer);
  EXPECT_TRUE(wait_receiving(bob_, {erin.account}));
  EXPECT_TRUE(wait_receiving(bob_, {}));
  EXPECT_EQ(CerrCapture::count(cerr.text(), "[rtc] 已拒收文件："), 2u);
}

}  // namespace
}  // namespace qv::testing
