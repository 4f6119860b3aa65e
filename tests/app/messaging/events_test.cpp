/*
 * Checks the JSON text that the event builders produce and the order and waiting behaviour of the
 * event log behind Headless. The payload test is a table of built values against exact strings and
 * needs no backend. The two sink tests each start a Headless on a temporary folder, emit through
 * it, and read back either the whole log or the first event that a predicate accepts.
 */
#include "app/messaging/event_builders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/app/support/backend_fixture.hpp"

namespace qv {
namespace {

TEST(EventPayloads, MembersAreWrittenInByteOrder) {
  struct Case {
    const char* form;
    json::Value payload;
    // Compared as whole text, so a changed member order, an escaped non-ASCII character or a null
    // member left out fails the case.
    const char* text;
  };
  // The last argument of edit_received sets two members at once: false gives edited true and
  // retracted false, true gives the reverse. Missing optionals must appear as null, not vanish.
  const Case cases[] = {
      {"message", events::message("AAAA-BBBB", "m1", "你好", 17),
       R"({"account_id":"AAAA-BBBB","body":"你好","dir":"in","mid":"m1","state":"delivered","ts":17})"},
      {"ack", events::ack("m1", "queued"), R"({"mid":"m1","state":"queued"})"},
      {"snapshot", events::presence_snapshot({{"AAAA-BBBB", true}, {"CCCC-DDDD", false}}, nullptr),
       R"({"opk_low":null,"snapshot_accounts":[{"account_id":"AAAA-BBBB","online":true},)"
       R"({"account_id":"CCCC-DDDD","online":false}]})"},
      {"snapshot with opk_low", events::presence_snapshot({}, json::Value(true)),
       R"({"opk_low":true,"snapshot_accounts":[]})"},
      {"presence", events::presence(std::string("AAAA-BBBB"), true),
       R"({"account_id":"AAAA-BBBB","online":true})"},
      {"presence of no known account", events::presence(std::nullopt, false),
       R"({"account_id":null,"online":false})"},
      {"typing", events::typing("AAAA-BBBB"), R"({"account_id":"AAAA-BBBB"})"},
      {"edit received", events::edit_received("AAAA-BBBB", "m1", "new", false),
       R"({"account_id":"AAAA-BBBB","body":"new","edited":true,"mid":"m1","retracted":false})"},
      {"retraction received", events::edit_received("AAAA-BBBB", "m1", "[已撤回]", true),
       R"({"account_id":"AAAA-BBBB","body":"[已撤回]","edited":false,"mid":"m1","retracted":true})"},
      {"edit sent", events::edit_sent("AAAA-BBBB", std::string("m1"), std::string("new")),
       R"({"account_id":"AAAA-BBBB","body":"new","edited":true,"mid":"m1"})"},
      {"edit sent without values", events::edit_sent("AAAA-BBBB", std::nullopt, std::nullopt),
       R"({"account_id":"AAAA-BBBB","body":null,"edited":true,"mid":null})"},
      {"retraction sent", events::retract_sent("AAAA-BBBB", std::string("m1")),
       R"({"account_id":"AAAA-BBBB","body":"[已撤回]","mid":"m1","state":"retracted"})"},
      {"profile", events::profile("AAAA-BBBB", ""),
       R"({"account_id":"AAAA-BBBB","peer_nickname":""})"},
      {"conn", events::conn(false), R"({"online":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(c.payload.to_json(), c.text);
  }
}

// Events from several threads at once: each emitter's events arrive in its own order.
TEST(EventSink, EachEmittersOrderIsKept) {
  qv::testing::TempFolder root;
  Headless back(root.path() / "quorvel");
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  // Each thread takes its own copy of t, since the loop goes on changing the variable.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&back, t] {
      for (int i = 0; i < kEach; ++i)
        back.emit(events::kAck, json::Value::object({{"i", i}, {"t", t}}));
    });
  // The log is complete only once every emitter has ended.
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  auto log = back.events();
  // 4 threads times 200 events is 800. With the order check below, this rules out both lost and
  // repeated events.
  ASSERT_EQ(log.size(), std::size_t{kThreads * kEach});
  for (const auto& [name, payload] : log) {
    const auto t = *payload.get_u64("t");
    // next[t] is the i due from thread t. Threads may interleave freely: (t1, i0), (t0, i0), (t1,
    // i1) passes, while (t1, i1) before (t1, i0) fails.
    EXPECT_EQ(*payload.get_u64("i"), static_cast<std::uint64_t>(next[t]++));
  }
}

TEST(EventSink, WaitEventSeesPastAndLaterEvents) {
  qv::testing::TempFolder root;
  Headless back(root.path() / "quorvel");
  back.emit(events::kConn, events::conn(true));
  auto is_conn = [](const std::string& n, const json::Value&) { return n == events::kConn; };
  // With a zero timeout, only the event already emitted can satisfy this.
  ASSERT_TRUE(back.wait_event(is_conn, std::chrono::milliseconds(0)).has_value());

  auto is_typing = [](const std::string& n, const json::Value&) { return n == events::kTyping; };
  // The logged conn event must not match here, and no typing event exists until the thread below
  // starts.
  EXPECT_FALSE(back.wait_event(is_typing, std::chrono::milliseconds(0)).has_value());
  // The emit may come before or after the wait begins; the test must pass either way.
  std::thread later([&] { back.emit(events::kTyping, events::typing("AAAA-BBBB")); });
  auto got = back.wait_event(is_typing, std::chrono::seconds(10));
  // Joined before the assertion, which returns on failure: destroying a joinable std::thread would
  // end the process.
  later.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, events::typing("AAAA-BBBB"));
}

}  // namespace
}  // namespace qv
