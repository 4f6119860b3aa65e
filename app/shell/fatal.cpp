/*
 * Reports a fatal error with the thread's name and place on standard error, and ends the process.
 */
#include "app/shell/fatal.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace qv::shell {
namespace {

thread_local std::string t_thread_name;

}  // namespace

void name_this_thread(const char* name) {
  t_thread_name = name;
  std::string sys(name);
  // Linux allows 15 bytes plus the terminator and refuses longer names, so only the system's copy
  // is cut; reports use the full one.
  sys.resize(std::min<std::size_t>(sys.size(), 15));
  pthread_setname_np(pthread_self(), sys.c_str());
}

void report_fatal(std::string_view message, std::source_location where) {
  // On Linux the first thread's id equals the process id.
  const bool first = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
  const std::string name = !t_thread_name.empty() ? t_thread_name : first ? "main" : "<unnamed>";
  std::fprintf(stderr, "[fatal] thread '%s' (%ld) failed at %s:%u:%u:\n%.*s\n", name.c_str(),
               static_cast<long>(syscall(SYS_gettid)), where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               static_cast<int>(message.size()), message.data());
  std::fprintf(stderr,
               "[fatal] note: for a backtrace, run the program under gdb and type `bt` when "
               "it stops (gdb -ex 'break _exit' -ex run --args <program>)\n");
  std::fflush(stderr);
}

void fatal(std::string_view message, std::source_location where) {
  report_fatal(message, where);
  std::fflush(stdout);
  // Runs atexit handlers and static destructors, but does not unwind the caller's stack, so its
  // local objects are not destroyed.
  std::exit(kFatalExitCode);
}

}  // namespace qv::shell
