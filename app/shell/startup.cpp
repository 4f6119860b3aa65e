/*
 * Runs build_app_context on a joined thread whose stack size the caller picks. Starter and thread
 * share one ResultSlot: the inputs go in before the thread starts and the context is read after
 * the join, so the slot needs no lock.
 */
#include "app/shell/startup.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

#include "app/shell/fatal.hpp"
#include "app/shell/page_bridge.hpp"
#include "core/result.hpp"
#include "app/platform/files.hpp"

namespace qv::shell {
namespace {

// Shared by the starter and the thread; the thread fills it before it ends.
struct ResultSlot {
  std::optional<PageFiles> files;
  std::string label_pattern;
  std::optional<AppContext> context;
};

void* context_thread(void* arg) {
  std::shared_ptr<ResultSlot> slot(*static_cast<std::shared_ptr<ResultSlot>*>(arg));
  delete static_cast<std::shared_ptr<ResultSlot>*>(arg);
  name_this_thread(kContextThreadName);
  auto built = build_app_context(*slot->files, slot->label_pattern);
  if (built.ok())
    slot->context.emplace(std::move(built).value());
  else
    report_fatal(built.error());
  return nullptr;
}

}  // namespace

ContextOutcome build_context_on_thread(PageFiles files, std::size_t stack_size,
                                       std::string label_pattern) {
  auto slot = std::make_shared<ResultSlot>();
  slot->files.emplace(files);
  slot->label_pattern = std::move(label_pattern);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  // The thread argument is a bare pointer, so a heap copy of the shared_ptr carries the slot; the
  // thread deletes that copy, or the branch below does when no thread started.
  auto* share = new std::shared_ptr<ResultSlot>(slot);
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, share);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete share;
    return ContextThreadFailed{platform::os_error_text(rc)};
  }
  pthread_join(thread, nullptr);
  // Empty when the build failed; context_thread has passed the error to report_fatal by then.
  if (!slot->context) return ContextBuildFailed{};
  return std::move(*slot->context);
}

}  // namespace qv::shell
