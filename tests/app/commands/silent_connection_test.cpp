// A node connection that goes silent without closing (a proxy between the back end and a real
// home node on 127.0.0.1 stops forwarding): the back end notices within its idle timeout, and
// the text it handed to the dead connection goes back to "queued" and reaches its contact once
// the back end is connected again.
#include <gtest/gtest.h>

#include <chrono>

#include "app/messaging/event_builders.hpp"
#include "app/store/rows.hpp"
#include "tests/app/support/node_fixture.hpp"
#include "tests/support/freezing_proxy.hpp"

namespace qv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

class SilentConnection : public PeopleOnNode {
 protected:
  static bool wait(Person& p, const char* name, std::function<bool(const Value&)> pred,
                   std::size_t from = 0) {
    std::size_t index = 0;
    return p.back
        ->wait_event([&](const std::string& n,
                         const Value& v) { return index++ >= from && n == name && pred(v); },
                     30s)
        .has_value();
  }
  static std::string state_of(Person& p, const std::string& mid) {
    App& app = p.back->context().app;
    std::lock_guard lock(app.db.mutex);
    auto found = db::find_own_message(*app.db.value, mid);
    return found && *found ? (*found)->state : "";
  }
};

TEST_F(SilentConnection, ATextSwallowedByAFrozenPathIsResentAfterReconnecting) {
  FreezingProxy proxy(node_.port());
  Person bob = person("bob");
  node_idle_timeout_ = 1s;
  Person alice{"alice", "", make_backend("alice")};
  std::swap(back_, alice.back);
  alice.account = unlock_new_identity("alice");
  std::swap(back_, alice.back);
  auto connected =
      alice.call("connect_node", Value::object({{"url", proxy.url()}, {"expectedFp", node_.fp()}}));
  ASSERT_TRUE(connected.ok()) << connected.error();

  // A settled conversation: alice writes, bob keeps her and answers.
  ASSERT_TRUE(
      alice.call("add_contact", Value::object({{"accountId", bob.account}, {"nickname", ""}}))
          .ok());
  ASSERT_TRUE(
      alice.call("send_text", Value::object({{"accountId", bob.account}, {"text", "hi"}})).ok());
  ASSERT_TRUE(
      wait(bob, events::kMessage, [](const Value& v) { return v.get_string("body") == "hi"; }));
  ASSERT_TRUE(
      bob.call("rename_contact", Value::object({{"accountId", alice.account}, {"nickname", "A"}}))
          .ok());
  ASSERT_TRUE(
      bob.call("send_text", Value::object({{"accountId", alice.account}, {"text", "hello"}})).ok());
  ASSERT_TRUE(wait(alice, events::kMessage,
                   [](const Value& v) { return v.get_string("body") == "hello"; }));

  proxy.freeze();
  const std::size_t from = alice.back->events().size();
  auto sent = alice.call("send_text",
                         Value::object({{"accountId", bob.account}, {"text", "into the silence"}}));
  ASSERT_TRUE(sent.ok()) << sent.error();
  const std::string mid = *sent->get_string("mid");

  // Nothing comes back through the proxy: the connection ends and the text waits again.
  const auto frozen_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait(
      alice, events::kConn, [](const Value& v) { return v.get_bool("online") == false; }, from))
      << dump(alice);
  EXPECT_LT(std::chrono::steady_clock::now() - frozen_at, 10s);
  EXPECT_TRUE(wait(
      alice, events::kAck,
      [&](const Value& v) {
        return v.get_string("mid") == mid && v.get_string("state") == "queued";
      },
      from))
      << dump(alice);
  EXPECT_EQ(state_of(alice, mid), "queued");

  // The page connects again (nothing in the back end does it by itself).
  auto again =
      alice.call("connect_node", Value::object({{"url", node_.url()}, {"expectedFp", node_.fp()}}));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(wait(bob, events::kMessage, [](const Value& v) {
    return v.get_string("body") == "into the silence";
  })) << dump(bob);
  EXPECT_TRUE(wait(
      alice, events::kAck,
      [&](const Value& v) {
        return v.get_string("mid") == mid && v.get_string("state") == "delivered";
      },
      from))
      << dump(alice);
}

}  // namespace
}  // namespace qv::testing
