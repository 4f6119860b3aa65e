/*
 * Keeps one fault hook that can make a chosen SaveStep fail; with none set, check_save_step
 * succeeds.
 */
#include "app/store/journal.hpp"

#include <mutex>

namespace qv::db {

namespace {

std::mutex fault_mutex;
SaveFault fault_hook;

}  // namespace

void set_save_fault(SaveFault fault) {
  std::lock_guard lock(fault_mutex);
  fault_hook = std::move(fault);
}

JournalResult<void> check_save_step(SaveStep step) {
  SaveFault hook;
  {
    std::lock_guard lock(fault_mutex);
    // Copied so that the hook runs unlocked and may call set_save_fault itself.
    hook = fault_hook;
  }
  if (!hook) return {};
  if (auto failure = hook(step)) return err(std::move(*failure));
  return {};
}

}  // namespace qv::db
