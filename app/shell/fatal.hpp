// Fatal errors: one report on standard error, then the process ends with exit code 101.
#pragma once

#include <source_location>
#include <string_view>

namespace qv::shell {

constexpr int kFatalExitCode = 101;

// Names the calling thread in reports (and in the system, up to 15 bytes).
void name_this_thread(const char* name);

// Writes the report: thread name and system id, source place, message, backtrace hint.
void report_fatal(std::string_view message,
                  std::source_location where = std::source_location::current());

// report_fatal, then ends the process with kFatalExitCode.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// On a failed allocation: one line with the size on standard error, then abort.
void install_out_of_memory_handler();

}  // namespace qv::shell
