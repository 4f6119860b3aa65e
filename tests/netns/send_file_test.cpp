// Two headless back ends moving files to each other through a home node on 127.0.0.1 and a
// real peer connection, driven through the dispatcher as the page drives them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/commands/node_fixture.hpp"
#include "app/rtc/file_events.hpp"
#include "netns/netns_env.hpp"

namespace qv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    alice_ = person("alice");
    bob_ = person("bob");
    // A first text gives bob his side of the session, so that he can answer.
    ASSERT_TRUE(alice_.call("add_contact", Value::object({{"accountId", bob_.account}, {"nickname", ""}})).ok());
    auto sent = alice_.call("send_text", Value::object({{"accountId", bob_.account}, {"text", "hi"}}));
    ASSERT_TRUE(sent.ok()) << sent.error();
    const std::string mid = *sent->get_string("mid");
    ASSERT_TRUE(bob_.back->wait_event(
        [&](const std::string& n, const Value& v) {
          return n == events::kMessage && v.get_string("mid") == mid;
        },
        30s));
  }
  void TearDown() override {
    alice_.back.reset();
    bob_.back.reset();
    NodeBackend::TearDown();
  }

  Person person(const std::string& name) {
    Settings s;
    s.route_probe_address = "127.0.0.1";
    s.ice_loopback = true;
    Person p{"", std::make_unique<Headless>(root_.path() / name, s)};
    std::swap(back_, p.back);
    p.account = unlock_new_identity(name);
    std::swap(back_, p.back);
    auto c = p.call("connect_node", Value::object({{"url", node_.url()}, {"expectedFp", node_.fp()}}));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return p;
  }
  Answer send_file(const std::filesystem::path& path) {
    return alice_.call("send_file", Value::object({{"accountId", bob_.account}, {"path", path.string()}}));
  }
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
  std::vector<std::uint64_t> progress(const std::string& mid) {
    std::vector<std::uint64_t> out;
    for (const auto& [name, v] : alice_.back->events())
      if (name == rtc::kFileEvent && v.get_string("mid") == mid && !v.get_string("state"))
        out.push_back(v.get_u64("sent").value_or(0));
    return out;
  }
  // Runs one transfer to its end on both sides and checks the bytes that arrived.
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
    auto sent = end_event(alice_, mid);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->get_string("state"), "sent") << sent->get_string("error").value_or("");
    EXPECT_EQ(sent->get_string("account_id"), bob_.account);
    auto got = end_event(bob_, mid);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->get_string("state"), "received") << got->get_string("error").value_or("");
    EXPECT_EQ(got->get_string("account_id"), alice_.account);
    EXPECT_EQ(got->get_string("name"), name);
    EXPECT_EQ(got->get_u64("size"), bytes.size());
    EXPECT_EQ(read_all(*got->get_string("path")), bytes);
    EXPECT_EQ(progress(mid), expected_progress);
  }

  LoopbackNode node_;
  Person alice_, bob_;
};

TEST_F(SendFile, FilesArriveByteForByteWithTheirProgress) {
  // A file that cannot be read is refused and leaves the contact free for the next send.
  auto missing = send_file(root_.path() / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取文件失败：", 0), 0u) << missing.error();

  std::string bytes(40000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  transfer("data.bin", bytes, {16384, 32768, 40000}, /*try_second=*/true);
  // The next transfer to the same contact starts at once and needs its own answer waiter,
  // which the first one's clean-up must leave alone.
  transfer("empty.txt", "", {});
}

}  // namespace
}  // namespace qv::testing
