// The states of a message only move forward: sent, then queued or stored, then delivered, then
// read; retracted is final.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/state/store_change.hpp"

namespace qv {

bool state_may_move(std::string_view from, std::string_view to);

enum class StateMove : std::uint8_t { moved, held, absent };
// Sets the state of the conversation's message when that moves it forward, in `change`; absent
// without a store. A state that could not be written is held, and fails the change.
StateMove advance_state(StoreChange& change, std::string_view account_id, std::string_view mid,
                        std::string_view state);

}  // namespace qv
