// The desktop program: the shell's builder with the back end's state and dispatcher, the
// application context built on a thread of its own, then the window's event loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>

#include "app/platform/data_dir.hpp"
#include "app/shell/application.hpp"
#include "app/shell/back_end.hpp"
#include "app/shell/gtk/gtk_shell.hpp"
#include "app/shell/startup.hpp"

#ifdef QUORVEL_PROBE
#include "app/shell/probe.hpp"
#endif

using namespace qv;
using namespace qv::shell;

int main() {
  install_out_of_memory_handler();
  name_this_thread("main");
  GtkShellOptions options{.data_dir = platform::app_data_dir(), .open_link = {}, .on_page_loaded = {}};
  std::size_t context_stack = kContextStackSize;
  std::string label_pattern = "main";
#ifdef QUORVEL_PROBE
  probe::configure(options, context_stack, label_pattern);
#endif

  Builder builder = Builder::with_defaults();
  install_back_end(builder, options.data_dir);
  builder.setup([](StateRegistry&) -> Result<void, std::string> { return {}; });
#ifdef QUORVEL_PROBE
  probe::watch_start_up(builder);
#endif

  ContextOutcome outcome =
      build_context_on_thread(embedded_page_files(), context_stack, label_pattern);
  if (auto* failed = std::get_if<ContextThreadFailed>(&outcome)) {
    report_fatal("unable to create thread with 8MiB stack: " + failed->os_error);
    return kFatalExitCode;  // releases the builder, and with it the empty state
  }
  if (std::holds_alternative<ContextBuildFailed>(outcome)) {
    std::fprintf(stderr, "[shell] the application context failed while it was being created\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
  }

  GtkPlatform platform(std::move(options));
  std::string error =
      build_and_run(std::move(builder), std::move(std::get<AppContext>(outcome)), platform);
  report_fatal("quor-vel 启动失败: " + error);
  return kFatalExitCode;
}
