/*
 * Ranks the state names and lets a message move only to an equal or higher rank, reading and
 * writing the row in the caller's change.
 */
#include "app/messaging/message_state.hpp"

#include "app/store/rows.hpp"

namespace qv {

namespace {

int state_rank(std::string_view s) {
  if (s == "sent") return 0;
  // Equal ranks may replace each other: queued to stored passes (1 >= 1), delivered to queued does
  // not (1 < 2).
  if (s == "queued" || s == "stored") return 1;
  if (s == "delivered") return 2;
  if (s == "read") return 3;
  if (s == "retracted") return 4;
  return -1;
}

}  // namespace

bool state_may_move(std::string_view from, std::string_view to) {
  // Without this, retracted to retracted would pass as 4 >= 4.
  if (from == "retracted") return false;
  return state_rank(to) >= state_rank(from);
}

StateMove advance_state(StoreChange& change, std::string_view account_id, std::string_view mid,
                        std::string_view state) {
  if (!change.open()) return StateMove::absent;
  auto found = db::find_message_of(change.db(), account_id, mid);
  if (!found || !*found) return StateMove::absent;
  if (!state_may_move((*found)->state, state)) return StateMove::held;
  // A repeated state reports moved without a write.
  if ((*found)->state == state) return StateMove::moved;
  // A state that could not be written has not moved: nothing reports it.
  if (!change.keep(db::update_message_state(change.db(), account_id, mid, state)))
    return StateMove::held;
  return StateMove::moved;
}

}  // namespace qv
