// Work that keeps its turn behind the saves pending before it: events in the order of their
// causes, and steps that go on only once the store holds what came before them.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/state/context.hpp"
#include "app/state/store_saver.hpp"

namespace qv {

// Emits in turn with the work queued before it, so that events keep the order of their causes.
void emit_in_turn(Context& ctx, std::string name, json::Value payload);

// Waits, without blocking a thread, until a save holds every change marked so far, then runs
// `then` on the saver's thread (so that frames keep their order) and gives back its result.
using AfterSaveStep = std::function<SaveResult(const SaveResult&)>;
boost::asio::awaitable<SaveResult> after_save(StoreSaver& saver, AfterSaveStep then);

}  // namespace qv
