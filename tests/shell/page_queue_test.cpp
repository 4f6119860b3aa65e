// The queue to the page when the page falls behind: stale events give way to newer ones of
// their kind, answers and the ends of transfers never do.
#include <gtest/gtest.h>

#include "app/shell/page_queue.hpp"
#include "core/json/reader.hpp"

namespace qv::shell {
namespace {

using json::Value;

// Runs with the default batch size until the queue is empty, so the tests below see which items
// survived and in what order, however they were split into batches.
json::Array drain(PageQueue& q) {
  json::Array all;
  for (std::string batch = q.take_batch(); !batch.empty(); batch = q.take_batch()) {
    auto items = json::parse(batch);
    EXPECT_TRUE(items.ok());
    for (auto& v : *items->as_array()) all.push_back(v);
  }
  return all;
}

// n goes into both mid and ts, so each message can be told apart in the results. The body of 200
// characters lets a few messages reach a small bound.
Value message(const char* account, int n) {
  return Value::object({{"account_id", account},
                        {"mid", "m" + std::to_string(n)},
                        {"dir", "in"},
                        {"body", std::string(200, 'x')},
                        {"state", "delivered"},
                        {"ts", n}});
}

// A short text naming each item: the event and its account or mid, or the answer's id.
std::vector<std::string> names(const json::Array& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    // Only events carry an "event" member; an item without one is taken as an answer.
    if (auto e = item.get_string("event")) {
      const Value* p = item.find("payload");
      std::string who = p->get_string("account_id").value_or(p->get_string("mid").value_or(""));
      if (auto mid = p->get_string("mid"); mid && *e == "evt://message") who += "/" + *mid;
      if (p->get_bool("coalesced") == true) who += "*";
      out.push_back(*e + " " + who);
    } else {
      // to_json keeps the quotes of a text id, so the id load.1 reads: answer "load.1".
      out.push_back("answer " + item.find("id")->to_json());
    }
  }
  return out;
}

TEST(PageQueueBound, BelowTheBoundEveryEventWaitsItsTurn) {
  // Fifty messages of a few hundred bytes stay far below 1 MiB, so all are kept though they belong
  // to one account, and the last has no star.
  PageQueue q(1 << 20);
  for (int i = 0; i < 50; ++i) q.emit("evt://message", message("A", i));
  auto got = drain(q);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(names(got)[49], "evt://message A/m49");
  EXPECT_EQ(q.queued_bytes(), 0u);
}

TEST(PageQueueBound, AFloodForOneChatStaysBoundedAndTheNewestIsMarked) {
  PageQueue q(4096);
  for (int i = 0; i < 20000; ++i) q.emit("evt://message", message("A", i));
  // The extra 1024 bytes leave room for the newest item, which is let in even when the queue is at
  // its bound.
  EXPECT_LT(q.queued_bytes(), 4096u + 1024u) << "the flood does not grow the queue";
  auto got = names(drain(q));
  ASSERT_FALSE(got.empty());
  // The mark tells the page that messages before this one were left out, so it can't rely on the
  // events alone and has to load the chat again.
  EXPECT_EQ(got.back(), "evt://message A/m19999*") << "the newest, marked: the page reloads";
  // Messages queued before the bound was reached stay as they were; past it, each new one takes
  // the place of the one before, so a single marked item remains at the end.
  for (std::size_t i = 0; i + 1 < got.size(); ++i)
    EXPECT_EQ(got[i].find('*'), std::string::npos) << "only what came before the bound is unmarked";
}

TEST(PageQueueBound, OverTheBoundOnlyStaleEventsGiveWay) {
  struct Case {
    const char* what;
    std::string name;
    Value first, second;
    // 1 means the second event replaced the first, 2 that both stayed.
    std::size_t kept;  // of the two, once over the bound
  };
  // An event gives way only to a later one about the same thing: the same account for typing and
  // presence, the same mid for ticks, edits and transfer progress, and any later one for
  // connection states. A file event with a "state" is the end of a transfer, so it neither
  // replaces progress nor is replaced. Events of an unknown kind are all kept, since nothing says
  // what would make them stale.
  const Case cases[] = {
      {"typing of one account", "evt://typing", Value::object({{"account_id", "A"}}),
       Value::object({{"account_id", "A"}}), 1},
      {"typing of two accounts", "evt://typing", Value::object({{"account_id", "A"}}),
       Value::object({{"account_id", "B"}}), 2},
      {"presence of one account", "evt://presence",
       Value::object({{"account_id", "A"}, {"online", true}}),
       Value::object({{"account_id", "A"}, {"online", false}}), 1},
      {"two presence snapshots", "evt://presence",
       Value::object({{"snapshot_accounts", Value::array()}}),
       Value::object({{"snapshot_accounts", Value::array()}}), 1},
      {"ticks of one message", "evt://ack", Value::object({{"mid", "m"}, {"state", "delivered"}}),
       Value::object({{"mid", "m"}, {"state", "read"}}), 1},
      {"ticks of two messages", "evt://ack", Value::object({{"mid", "m"}, {"state", "read"}}),
       Value::object({{"mid", "n"}, {"state", "read"}}), 2},
      {"edits of one message", "evt://edit", Value::object({{"account_id", "A"}, {"mid", "m"}}),
       Value::object({{"account_id", "A"}, {"mid", "m"}}), 1},
      {"progress of one transfer", "evt://file", Value::object({{"mid", "f"}, {"sent", 16384}}),
       Value::object({{"mid", "f"}, {"sent", 32768}}), 1},
      {"progress, then the end", "evt://file", Value::object({{"mid", "f"}, {"sent", 16384}}),
       Value::object({{"mid", "f"}, {"account_id", "A"}, {"state", "sent"}}), 2},
      {"two ends", "evt://file", Value::object({{"mid", "f"}, {"state", "sent"}}),
       Value::object({{"mid", "f"}, {"state", "error"}}), 2},
      {"connection states", "evt://conn", Value::object({{"online", true}}),
       Value::object({{"online", false}}), 1},
      {"an event of no known kind", "evt://other", Value::object({{"account_id", "A"}}),
       Value::object({{"account_id", "A"}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageQueue q(64);
    // The text of 100 characters alone exceeds the bound of 64, so the rule applies from the first
    // event on.
    q.answer(Value(1), Value(std::string(100, 'a')));  // over the bound from here on
    q.emit(c.name, c.first);
    q.emit(c.name, c.second);
    auto got = drain(q);
    // The answer is always there, plus one or two events.
    ASSERT_EQ(got.size(), 1 + c.kept);
    EXPECT_EQ(got[0].get_u64("id"), 1u);
    // Comparing the whole payload also shows that these kinds are passed on without the coalesced
    // mark that messages get.
    EXPECT_EQ(*got.back().find("payload"), c.second) << "the newest is the one kept";
  }
}

TEST(PageQueueBound, AnswersAreNeverDroppedAndKeepTheirPlace) {
  PageQueue q(64);
  // This message alone passes the bound of 64. m1 then removes m0 and joins the end, behind
  // load.1; m3 does the same to m1 and so lands behind B's message. B/m2 has no star, because no
  // earlier message of B was dropped for it.
  q.emit("evt://message", message("A", 0));
  q.answer(Value("load.1"), Value::object({{"ok", true}}));
  q.emit("evt://message", message("A", 1));
  q.answer(Value("load.2"), Value(nullptr));
  q.emit("evt://message", message("B", 2));
  q.emit("evt://message", message("A", 3));
  EXPECT_EQ(names(drain(q)),
            (std::vector<std::string>{"answer \"load.1\"", "answer \"load.2\"",
                                      "evt://message B/m2", "evt://message A/m3*"}));
}

TEST(PageQueueBound, TakenItemsNoLongerCoalesce) {
  PageQueue q(64);
  q.answer(Value(1), Value(std::string(100, 'a')));
  q.emit("evt://typing", Value::object({{"account_id", "A"}}));
  // Both items leave the queue here, so later typing events must not be matched with the one
  // already handed out.
  ASSERT_EQ(drain(q).size(), 2u);
  // The drain brought the queue back under its bound, so another large answer is needed before
  // events give way again. Of the two typing events that follow, one remains, which makes two
  // items with the answer.
  q.answer(Value(2), Value(std::string(100, 'a')));
  q.emit("evt://typing", Value::object({{"account_id", "A"}}));
  q.emit("evt://typing", Value::object({{"account_id", "A"}}));
  EXPECT_EQ(drain(q).size(), 2u);
  EXPECT_EQ(q.queued_bytes(), 0u);
}

}  // namespace
}  // namespace qv::shell
