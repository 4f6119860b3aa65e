/*
 * Feeds a PageBridge the JSON text a page would send and reads the answers back from its
 * PageQueue, so no window is needed. A message names either a cmd, which reaches the fixture's
 * handler, or an op, which is settled by the grant and the builtins; both kinds of outcome end up
 * as items in the queue. The remaining tests take the queue alone under several threads, the
 * bridge key, the state registry, an Application made from the default Builder, and the text of
 * the page script.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/shell/application.hpp"
#include "app/shell/page_bridge.hpp"
#include "core/json/reader.hpp"

namespace qv::shell {
namespace {

// Everything the queue handed to the page so far, batch by batch, as JSON values.
json::Array drain(PageQueue& q, std::size_t max_bytes = 1 << 20) {
  json::Array all;
  // An empty string is the sign that nothing is queued, so it ends the loop. Each batch is a
  // complete JSON array and has to be parsed by itself.
  for (std::string batch = q.take_batch(max_bytes); !batch.empty();
       batch = q.take_batch(max_bytes)) {
    auto items = json::parse(batch);
    EXPECT_TRUE(items.ok());
    for (auto& v : *items->as_array()) all.push_back(v);
  }
  return all;
}

class Bridge : public ::testing::Test {
 protected:
  // The body is pasted in as it stands, so it must be ready-made JSON members: "k3y", 1 and
  // "cmd":"echo" give {"key":"k3y","id":1,"cmd":"echo"}.
  std::string call(std::string_view key, std::uint64_t id, std::string_view body) {
    return "{\"key\":\"" + std::string(key) + "\",\"id\":" + std::to_string(id) + "," +
           std::string(body) + "}";
  }
  Caller page_{true, "quorvel-app://localhost/index.html", "main", "main"};
  PermissionGrant grant_ = build_permission_grant().value();
  AppContext context_ = build_app_context(embedded_page_files()).value();
  PageQueue queue_;
  // Members are built in the order they are declared: this needs context_ and queue_ before it,
  // and bridge_ needs the grant, the queue and the builtins.
  Builtins builtins_{context_, queue_};
  std::vector<std::string> ran_;
  Reply held_;
  // The handler returns true when it takes a command and false when it doesn't know it, which the
  // bridge turns into a "not found" answer. For "later" it keeps the reply in held_, so a test can
  // answer after on_message has returned.
  PageBridge bridge_{"k3y", grant_,
                     [this](std::string_view name, json::Value, Reply reply) {
                       ran_.emplace_back(name);
                       if (name == "later") {
                         held_ = std::move(reply);
                         return true;
                       }
                       if (name != "echo") return false;
                       reply(json::Value("echoed"));
                       return true;
                     },
                     queue_, builtins_};
};

TEST_F(Bridge, CallsWithoutThisStartsKeyOrFromElsewhereRunNothing) {
  Caller foreign = page_;
  // Only the flag changes; address and labels stay those of the page, so the refusal can come from
  // nothing else.
  foreign.local = false;
  // "k3" is the start of the real key "k3y" and "k3y0" continues it, so a comparison over the
  // shorter length alone would let one of them through.
  struct Case {
    const char* what;
    std::string text;
    Caller caller;
  } cases[] = {
      {"another key", call("k3x", 1, "\"cmd\":\"echo\""), page_},
      {"an earlier start's key", call("k3", 1, "\"cmd\":\"echo\""), page_},
      {"a longer key", call("k3y0", 1, "\"cmd\":\"echo\""), page_},
      {"no key", "{\"id\":1,\"cmd\":\"echo\"}", page_},
      {"no id", "{\"key\":\"k3y\",\"cmd\":\"echo\"}", page_},
      {"another origin", call("k3y", 1, "\"cmd\":\"echo\""), foreign},
      {"not JSON", "echo", page_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(bridge_.on_message(c.text, c.caller));
  }
  EXPECT_TRUE(ran_.empty());
  // A refused message gets no error answer either; the sender learns nothing through the queue.
  EXPECT_TRUE(queue_.empty());
}

TEST_F(Bridge, EachCallIsAnsweredOnceByItsId) {
  // True means only that the message was accepted as a call. Whether the call worked is told by
  // the "ok" of its answer, so the failing calls 8 to 10 return true as well.
  EXPECT_TRUE(bridge_.on_message(call("k3y", 7, "\"cmd\":\"echo\",\"args\":{}"), page_));
  EXPECT_TRUE(bridge_.on_message(call("k3y", 8, "\"cmd\":\"nope\""), page_));
  EXPECT_TRUE(bridge_.on_message(call("k3y", 9, "\"op\":\"window.set_title\""), page_));
  EXPECT_TRUE(bridge_.on_message(call("k3y", 10, "\"op\":\"window.is_maximized\""), page_));
  EXPECT_TRUE(bridge_.on_message(
      call("k3y", 11, "\"op\":\"event.listen\",\"args\":{\"event\":\"evt://conn\"}"), page_));
  json::Array got = drain(queue_);
  // Must stop the test on a mismatch, since the loop below indexes five answers.
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    std::uint64_t id;
    bool ok;
    std::string_view text;  // the value, or a part of the error
  } want[] = {{7, true, "echoed"},
              {8, false, "command nope not found"},
              {9, false, "window.set_title not allowed"},
              {10, false, "no window is open"},
              {11, true, ""}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(got[i].get_u64("id"), want[i].id);
    EXPECT_EQ(got[i].get_bool("ok"), want[i].ok);
    if (!want[i].ok) {
      EXPECT_NE(got[i].get_string("error")->find(want[i].text), std::string::npos);
    } else if (!want[i].text.empty()) {
      EXPECT_EQ(got[i].get_string("value"), want[i].text);
    }
  }
  // Only cmd calls reach the handler. "nope" is listed because the handler has to be asked before
  // the command can be found unknown; the three op calls leave no trace here.
  EXPECT_EQ((std::vector<std::string>{"echo", "nope"}), ran_);
}

TEST_F(Bridge, AnEventEmittedBeforeTheAnswerReachesThePageFirst) {
  ASSERT_TRUE(bridge_.on_message(call("k3y", 1, "\"cmd\":\"later\""), page_));
  // The handler has already filled held_ by now, so the thread can emit and then answer in a fixed
  // order. Joining it before the drain makes sure both items are queued.
  std::thread task([&] {
    queue_.emit("evt://conn", json::Value::object({{"online", true}}));
    held_(json::Value::object({{"node_fp", "f"}}));
  });
  task.join();
  json::Array got = drain(queue_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get_string("event"), "evt://conn");
  EXPECT_EQ(got[1].get_u64("id"), 1u);
}

TEST(PageQueue, WakesOnceAndBatchesInOrderAcrossThreads) {
  PageQueue q;
  std::atomic<int> wakes{0};
  // Set before any thread starts, so the first emit already finds it.
  q.set_wake([&] { ++wakes; });
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i)
        q.emit("evt://typing", json::Value::object({{"t", t}, {"i", i}}));
    });
  for (auto& t : threads) t.join();
  // Nobody drains during the burst, so only the emit that finds the queue empty wakes the page;
  // the other 1999 add to what is waiting.
  EXPECT_EQ(wakes.load(), 1) << "the page is woken once for the whole burst";

  // The number expected next from each thread. Threads may interleave in any way, but within one
  // thread i must run 0, 1, 2 and so on without a gap.
  std::vector<int> next(kThreads, 0);
  std::size_t batches = 0, items = 0;
  for (std::string b = q.take_batch(4096); !b.empty(); b = q.take_batch(4096)) {
    ++batches;
    EXPECT_LE(b.size(), 4096u);
    auto parsed = json::parse(b);
    ASSERT_TRUE(parsed.ok());
    for (const auto& item : *parsed->as_array()) {
      const json::Value* p = item.find("payload");
      int t = static_cast<int>(*p->get_u64("t"));
      EXPECT_EQ(static_cast<int>(*p->get_u64("i")), next[t]++) << "one emitter's order is kept";
      ++items;
    }
  }
  // 4 threads with 500 events each make 2000 items, and fewer than 200 batches means more than ten
  // items in a batch on average.
  EXPECT_EQ(items, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_GT(batches, 1u);
  EXPECT_LT(batches, items / 10);
  q.emit("x", nullptr);
  EXPECT_EQ(wakes.load(), 2) << "an emptied queue wakes the page again";
}

TEST(PageQueue, AnItemLargerThanABatchStillGoesOut) {
  PageQueue q;
  // The 5000 characters exceed the limit of 1000 given below. If take_batch held such an item back
  // and returned an empty string, drain would stop and "small" would be stuck behind it.
  q.emit("big", json::Value(std::string(5000, 'a')));
  q.emit("small", nullptr);
  EXPECT_EQ(drain(q, 1000).size(), 2u);
}

TEST(BridgeKey, FreshEachTimeAndComparedWhole) {
  std::string a = make_bridge_key(), b = make_bridge_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(same_key(a, a));
  EXPECT_FALSE(same_key(a, b));
  // The first 31 of 32 characters agree, so only the length tells the two apart.
  EXPECT_FALSE(same_key(a, a.substr(0, 31)));
  EXPECT_FALSE(same_key("", a));
  EXPECT_NE(Builder::with_defaults().bridge_key(), Builder::with_defaults().bridge_key());
}

TEST(StateRegistry, FindsByTypeAndRefusesASecondRecordOfAType) {
  StateRegistry r;
  r.manage(std::make_unique<int>(5));
  r.manage(std::make_unique<std::string>("s"));
  ASSERT_NE(r.find<int>(), nullptr);
  EXPECT_EQ(*r.find<int>(), 5);
  EXPECT_EQ(r.find<double>(), nullptr);
  // The second int ends the process with code 101. EXPECT_EXIT runs the statement in a child
  // process, so the test program itself goes on.
  EXPECT_EXIT(r.manage(std::make_unique<int>(6)), ::testing::ExitedWithCode(101),
              "already managed");
}

TEST(Builder, DefaultHandlerKnowsNoCommand) {
  Builder b = Builder::with_defaults();
  AppContext ctx = build_app_context(embedded_page_files()).value();
  Application app(std::move(b), std::move(ctx));
  // The key is read from the application, because the builder has been moved into it and each
  // builder has a key of its own.
  std::string msg = "{\"key\":\"" + app.bridge().key() + "\",\"id\":1,\"cmd\":\"identity_status\"}";
  EXPECT_TRUE(app.bridge().on_message(msg, {true, "quorvel-app://localhost/", "main", "main"}));
  auto got = json::parse(app.queue().take_batch());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got->as_array())[0].get_string("error"), "command identity_status not found");
  EXPECT_TRUE(app.run_setup().ok());
}

TEST(PageApiScript, MakesTheOneGlobalObjectWithTheKeyAndTransport) {
  // The key is pasted in as a JavaScript expression, so it has to bring its own quotes: "\"KEY\""
  // becomes const KEY = ("KEY"). The script is only searched as text here, not run.
  std::string s = page_api_script("\"KEY\"", "SENDER");
  for (std::string_view part : {"const KEY = (\"KEY\")", "const send = (SENDER)", "__QUORVEL__",
                                "__QUORVEL_RX__", "downloadDir", "onDragDropEvent", "invoke"})
    EXPECT_NE(s.find(part), std::string::npos) << part;
}

}  // namespace
}  // namespace qv::shell
