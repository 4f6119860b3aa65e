// Building the application context on a thread of its own with a large stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "app/shell/app_context.hpp"

namespace qv::shell {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr const char* kContextThreadName = "app-context";

struct ContextThreadFailed {
  std::string os_error;  // the thread could not be started
};
struct ContextBuildFailed {};  // the thread ended in a fatal error, already reported

using ContextOutcome = std::variant<AppContext, ContextThreadFailed, ContextBuildFailed>;

// Starts the context thread, waits for it without a time limit, and hands back its outcome.
ContextOutcome build_context_on_thread(PageFiles files, std::size_t stack_size = kContextStackSize,
                                       std::string label_pattern = "main");

}  // namespace qv::shell
