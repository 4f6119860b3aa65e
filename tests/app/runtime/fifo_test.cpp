#include "app/runtime/fifo.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv {
namespace {

struct Length {
  std::size_t operator()(const std::string& s) const { return s.size(); }
};

// A bound is checked against weight(), so it must follow every way items leave: a count that
// drifts refuses everything later (or lets a flood through).
TEST(Fifo, WeightFollowsWhatIsQueuedAndTaken) {
  Fifo<std::string, Length> q;
  q.push("abc");
  q.push("");
  q.push("hello");
  EXPECT_EQ(q.size(), 3u);
  EXPECT_EQ(q.weight(), 8u);
  EXPECT_EQ(q.pop(), "abc");
  EXPECT_EQ(q.weight(), 5u);
  EXPECT_EQ(q.pop(), "");
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.weight(), 0u);
  q.push("xy");
  EXPECT_EQ(q.pop(), "xy");
  EXPECT_EQ(q.weight(), 0u);
}

TEST(Fifo, KeepsOrderAndMoveOnlyItems) {
  Fifo<std::unique_ptr<int>> q;
  for (int i = 0; i < 5; ++i) q.push(std::make_unique<int>(i));
  EXPECT_EQ(q.weight(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*q.pop(), i);
  EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace qv
