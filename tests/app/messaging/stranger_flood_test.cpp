// Strangers flooding one person on the home node: 1,000 fresh accounts send first texts to a
// real back end while its contact, a second real back end, writes every 2 s. The flooded one
// is never cut off by the node, and every one of the contact's texts is shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "app/messaging/event_builders.hpp"
#include "app/state/local_store.hpp"
#include "tests/app/support/node_fixture.hpp"
#include "tests/support/stranger_flood.hpp"

namespace qv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

relay::NodeConfig small_queues() {
  relay::NodeConfig c;
  // A bound the flood passes at once, so that deliveries are refused all along.
  c.outgoing_max_bytes = 256u << 10;
  return c;
}

class StrangerFlood : public NodeBackend {
 protected:
  struct Side {
    std::unique_ptr<Headless> back;
    std::string account;
    Identity identity;
    Answer call(std::string_view name, Value args = Value::object()) {
      return back->invoke(name, std::move(args));
    }
  };
  Side side(const std::string& folder, std::uint8_t fill) {
    Key32 seed;
    seed.fill(fill);
    Side s{make_backend(folder), "", std::move(identity_from_seed(seed)).value()};
    s.account = short_key_code(s.identity.ik());
    auto opened =
        db::open_local_store(s.back->context().app, root_.path() / folder, seed, folder, 1);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error());
    auto c =
        s.call("connect_node", Value::object({{"url", node_.url()}, {"expectedFp", node_.fp()}}));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return s;
  }
  static bool shown(Side& s, const std::string& body) {
    return s.back
        ->wait_event(
            [&](const std::string& n, const Value& v) {
              return n == events::kMessage && v.get_string("body") == body;
            },
            60s)
        .has_value();
  }
  static std::size_t offline_events(Side& s) {
    std::size_t n = 0;
    for (const auto& [name, v] : s.back->events())
      if (name == events::kConn && v.get_bool("online") == false) ++n;
    return n;
  }

  LoopbackNode node_{small_queues()};
};

TEST_F(StrangerFlood, TheFloodedOneStaysConnectedAndSeesEveryTextOfItsContact) {
  Side victim = side("victim", 0x31);
  Side contact = side("contact", 0x32);
  ASSERT_TRUE(
      contact.call("add_contact", Value::object({{"accountId", victim.account}, {"nickname", ""}}))
          .ok());
  ASSERT_TRUE(
      contact.call("send_text", Value::object({{"accountId", victim.account}, {"text", "hi"}}))
          .ok());
  ASSERT_TRUE(shown(victim, "hi"));
  ASSERT_TRUE(victim
                  .call("rename_contact",
                        Value::object({{"accountId", contact.account}, {"nickname", "C"}}))
                  .ok());
  ASSERT_TRUE(
      victim.call("send_text", Value::object({{"accountId", contact.account}, {"text", "hello"}}))
          .ok());
  ASSERT_TRUE(shown(contact, "hello"));

  const PrekeyBundle bundle = flood::bundle_of(victim.identity);
  std::vector<flood::Stranger> strangers;
  for (std::uint32_t i = 0; i < 1000; ++i)
    strangers.push_back(flood::make_stranger(i, bundle, victim.account, 5, 1000));
  flood::StrangerFlood flood(node_.port(), node_.fp(), std::move(strangers));
  flood.start();

  // The contact writes every 2 s while the strangers send; a few seconds of it are enough.
  std::vector<std::string> texts;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_until(start + i * 2s);
    texts.push_back("during the flood " + std::to_string(i));
    auto sent = contact.call(
        "send_text", Value::object({{"accountId", victim.account}, {"text", texts.back()}}));
    ASSERT_TRUE(sent.ok()) << sent.error();
  }
  for (const std::string& t : texts) EXPECT_TRUE(shown(victim, t)) << t;
  EXPECT_EQ(flood.tally().failed.load(), 0);
  EXPECT_GT(flood.tally().sent.load(), 0);
  EXPECT_EQ(offline_events(victim), 0u);
  std::string device;
  {
    App& app = victim.back->context().app;
    std::lock_guard lock(app.unlocked_identity.mutex);
    device = own_device_id(*app.unlocked_identity.value);
  }
  auto devices = node_.authenticated_devices();
  EXPECT_NE(std::find(devices.begin(), devices.end(), device), devices.end())
      << "the node cut the victim off";
}

}  // namespace
}  // namespace qv::testing
