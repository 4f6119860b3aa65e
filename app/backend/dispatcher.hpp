// The one handler of the page's calls: the table of the 20 command names and lock_identity.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"
#include "core/json/value.hpp"

namespace qv {

// Starts the context's runtime (Context::start) and gives the file transfer the "rtc.signal"
// bodies that come in; once, before the first command.
void start_back_end(Context& ctx);

// false: not one of our command names (the caller answers with its own error). For every
// known name the responder is answered exactly once, possibly later and on another thread:
// direct commands run one after another in call order on a lane of their own (never on the
// caller's thread), tasks run on ctx.io().
bool invoke_handler(Context& ctx, std::string_view name, json::Value args, Responder responder);

// The command names, in the order of the table.
std::span<const std::string_view> command_names();
// Whether the named command runs as a task of the runtime (else it is direct).
bool is_task_command(std::string_view name);

}  // namespace qv
