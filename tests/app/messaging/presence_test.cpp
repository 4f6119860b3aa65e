// Who is online, as the page learns it from the events after connect_node: two back ends that
// know each other through a real home node on 127.0.0.1, one of them coming back after a
// restart or after the user's own lock and unlock while the other stays connected.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/messaging/event_builders.hpp"
#include "tests/app/support/node_fixture.hpp"

namespace qv::testing {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The page's online set: a snapshot list replaces it, a single entry adds or removes one.
void apply_presence(std::set<std::string>& online, const Value& p) {
  if (const Value* list = p.find("snapshot_accounts"); list && list->as_array()) {
    online.clear();
    for (const Value& e : *list->as_array())
      if (e.get_bool("online") == true) online.insert(*e.get_string("account_id"));
  } else if (auto a = p.get_string("account_id")) {
    if (p.get_bool("online") == true)
      online.insert(*a);
    else
      online.erase(*a);
  }
}

class Presence : public PeopleOnNode {
 protected:
  void unlock(Person& p) {
    auto a = p.call("unlock_local", Value::object({{"password", kPassword}}));
    ASSERT_TRUE(a.ok()) << a.error();
  }
  static std::optional<Value> wait(Person& p, const char* name,
                                   std::function<bool(const Value&)> pred, std::size_t from = 0) {
    std::size_t index = 0;
    auto e =
        p.back->wait_event([&](const std::string& n,
                               const Value& v) { return index++ >= from && n == name && pred(v); },
                           60s);
    if (!e) return std::nullopt;
    return e->second;
  }
  // Whether the page, fed the events from index `from` on, comes to show `peer` online.
  static bool shows_online(Person& p, const std::string& peer, std::size_t from) {
    std::set<std::string> online;
    return wait(
               p, events::kPresence,
               [&](const Value& v) {
                 apply_presence(online, v);
                 return online.count(peer) == 1;
               },
               from)
        .has_value();
  }
};

TEST_F(Presence, AContactWhoStaysOnlineIsShownAfterEachWayBack) {
  struct Case {
    const char* name;
    bool adder_comes_back;  // the one who added the other, else the one who was added
    bool restart;           // a restart of the program, else lock and unlock
  } cases[] = {
      {"adder restarts", true, true},
      {"adder locks and unlocks", true, false},
      {"added one restarts", false, true},
      {"added one locks and unlocks", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Person alice =
        person(std::string("alice-") + (c.adder_comes_back ? "a" : "b") + (c.restart ? "r" : "l"));
    Person bob =
        person(std::string("bob-") + (c.adder_comes_back ? "a" : "b") + (c.restart ? "r" : "l"));
    // Alice adds bob and writes; bob keeps her as a contact and answers.
    ASSERT_TRUE(
        alice.call("add_contact", Value::object({{"accountId", bob.account}, {"nickname", ""}}))
            .ok());
    auto sent =
        alice.call("send_text", Value::object({{"accountId", bob.account}, {"text", "hi"}}));
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(wait(bob, events::kMessage, [](const Value&) { return true; }));
    ASSERT_TRUE(
        bob.call("rename_contact", Value::object({{"accountId", alice.account}, {"nickname", "A"}}))
            .ok());
    auto back =
        bob.call("send_text", Value::object({{"accountId", alice.account}, {"text", "hello"}}));
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(wait(alice, events::kMessage, [](const Value&) { return true; }));

    Person& away = c.adder_comes_back ? alice : bob;
    Person& stays = c.adder_comes_back ? bob : alice;
    std::size_t from = 0;
    if (c.restart) {
      away.back.reset();
      away.back = make_backend(away.folder);
    } else {
      ASSERT_TRUE(away.call("lock_identity").ok());
      from = away.back->events().size();
    }
    unlock(away);
    connect_to_node(away);
    EXPECT_TRUE(shows_online(away, stays.account, from)) << dump(away);
    // And what the other one writes next still opens.
    auto again =
        stays.call("send_text", Value::object({{"accountId", away.account}, {"text", "again"}}));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(wait(
        away, events::kMessage, [](const Value& v) { return v.get_string("body") == "again"; },
        from))
        << dump(away);
  }
}

}  // namespace
}  // namespace qv::testing
