// Back ends moving files to each other through a home node on 127.0.0.1 and real peer
// connections, driven through the dispatcher as the page drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "app/commands/connect_node.hpp"
#include "app/commands/node_fixture.hpp"
#include "app/rtc/file_events.hpp"
#include "app/rtc/file_protocol.hpp"
#include "netns/netns_env.hpp"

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
  bool wait_for(const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return text_.find(line) != std::string::npos; });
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
    bob_ = person("bob");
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
  // `from` adds `to` and sends a first text, which gives `to` its side of the session, so that
  // `to` can answer offers from `from`.
  static void introduce(Person& from, Person& to) {
    ASSERT_TRUE(from.call("add_contact", Value::object({{"accountId", to.account}, {"nickname", ""}})).ok());
    auto sent = from.call("send_text", Value::object({{"accountId", to.account}, {"text", "hi"}}));
    ASSERT_TRUE(sent.ok()) << sent.error();
    const std::string mid = *sent->get_string("mid");
    ASSERT_TRUE(to.back->wait_event(
        [&](const std::string& n, const Value& v) {
          return n == events::kMessage && v.get_string("mid") == mid;
        },
        30s));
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

  LoopbackNode node_;
  rtc::TransferLimits alice_limits_;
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

}  // namespace
}  // namespace qv::testing
