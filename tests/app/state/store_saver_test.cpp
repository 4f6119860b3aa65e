// The saver at stop: work queued from other threads while it stops is run exactly once,
// whether it came before the loop ended or after.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "app/state/app.hpp"
#include "app/state/store_saver.hpp"

namespace qv::testing {
namespace {

TEST(StoreSaverStop, WorkQueuedWhileStoppingRunsExactlyOnce) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  // No store is open: every save fails at once, and the failure is what the work is given.
  App app;
  ::testing::internal::CaptureStderr();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto runs = std::make_unique<std::atomic<int>[]>(kThreads * kPerThread);
    {
      StoreSaver saver(app);
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < kPerThread; ++i) {
            std::atomic<int>& count = runs[t * kPerThread + i];
            switch (i % 3) {
              case 0:
                saver.after_save([&count](const SaveResult&) { ++count; });
                break;
              case 1:
                saver.after_save([&count](const SaveResult&) { ++count; },
                                 StoreSaver::Wait::lazy);
                break;
              default:
                saver.in_turn([&count] { ++count; });
            }
          }
        });
      }
      go = true;
      saver.stop();
      for (auto& th : threads) th.join();
    }
    for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_EQ(runs[i].load(), 1) << "work " << i;
  }
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace qv::testing
