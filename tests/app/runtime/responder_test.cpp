/*
 * Checks that a Responder hands its callback exactly one Answer, whether it is answered, raced,
 * moved, assigned over or dropped. The callbacks append to a Log on the test's stack, which must
 * outlive the responders that point back to it.
 */
#include "app/runtime/responder.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qv {
namespace {

struct Log {
  std::vector<Answer> answers;
  Responder make() {
    // Appends without a lock, so two threads must not answer through it at once; the racing test
    // uses a callback with a mutex instead.
    return Responder([this](Answer a) { answers.push_back(std::move(a)); });
  }
};

TEST(Responder, AnswersExactlyOnceFirstAnswerWins) {
  Log log;
  {
    Responder r = log.make();
    r.resolve(json::Value::object({{"ok", true}}));
    r.reject("later");
    r.resolve(1);
  }
  ASSERT_EQ(log.answers.size(), 1u);
  ASSERT_TRUE(log.answers[0].ok());
  EXPECT_EQ(log.answers[0].value(), json::Value::object({{"ok", true}}));
}

TEST(Responder, DroppedUnansweredRejectsWithAClearText) {
  Log log;
  { Responder r = log.make(); }
  ASSERT_EQ(log.answers.size(), 1u);
  ASSERT_FALSE(log.answers[0].ok());
  EXPECT_EQ(log.answers[0].error(), kUnansweredText);
}

TEST(Responder, MovedResponderAnswersOnceWherever) {
  Log log;
  Responder a = log.make();
  Responder b = std::move(a);  // the moved-from one answers nothing when dropped
  std::thread t([r = std::move(b)]() mutable { r.reject("从别的线程"); });
  t.join();
  ASSERT_EQ(log.answers.size(), 1u);
  EXPECT_EQ(log.answers[0].error(), "从别的线程");
}

TEST(Responder, AssigningOverAnOpenResponderRejectsIt) {
  Log first, second;
  Responder r = first.make();
  // The responder that held the first callback goes away here unanswered, so that callback gets
  // the rejection, while the second stays open until resolved below.
  r = second.make();
  ASSERT_EQ(first.answers.size(), 1u);
  EXPECT_EQ(first.answers[0].error(), kUnansweredText);
  r.resolve(nullptr);
  ASSERT_EQ(second.answers.size(), 1u);
  EXPECT_TRUE(second.answers[0].ok());
}

TEST(Responder, RacingAnswersDeliverOne) {
  Log log;
  std::mutex m;
  Responder r([&](Answer a) {
    std::lock_guard lock(m);
    log.answers.push_back(std::move(a));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&r, i] { r.resolve(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(log.answers.size(), 1u);
}

}  // namespace
}  // namespace qv
