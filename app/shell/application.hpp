// The shell's application builder: a state registry by type, one command handler, a setup
// hook, the page bridge key, and build-and-run on a platform.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "app/shell/app_context.hpp"
#include "app/shell/fatal.hpp"
#include "app/shell/page_bridge.hpp"
#include "app/shell/page_queue.hpp"

namespace qv::shell {

// Shared records keyed by their type, at most one of each, behind one lock that is held only
// to find or insert. Records are released in the reverse order of their insertion.
class StateRegistry {
 public:
  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  ~StateRegistry() { clear(); }

  // A second record of one type is a fatal error (after the new record is released).
  template <class T>
  void manage(std::unique_ptr<T> record) {
    std::unique_lock lock(mutex_);
    for (auto& [type, held] : records_) {
      if (type == std::type_index(typeid(T))) {
        lock.unlock();
        record.reset();
        fatal(std::string("state of type ") + typeid(T).name() + " is already managed");
      }
    }
    records_.emplace_back(std::type_index(typeid(T)),
                          std::shared_ptr<void>(record.release(), [](void* p) {
                            delete static_cast<T*>(p);
                          }));
  }

  // The record of type T, or nullptr.
  template <class T>
  T* find() {
    std::lock_guard lock(mutex_);
    for (auto& [type, held] : records_)
      if (type == std::type_index(typeid(T))) return static_cast<T*>(held.get());
    return nullptr;
  }

  void clear() {
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> records;
    {
      std::lock_guard lock(mutex_);
      records.swap(records_);
    }
    while (!records.empty()) records.pop_back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> records_;
};

using AppCommandHandler =
    std::function<bool(StateRegistry& state, std::string_view name, json::Value args, Reply reply)>;
using SetupHook = std::function<Result<void, std::string>(StateRegistry& state)>;

class Builder {
 public:
  // The defaults: no record, a handler that knows no command, a setup hook that does nothing;
  // a page bridge key drawn anew.
  static Builder with_defaults();

  StateRegistry& state() { return parts_->state; }
  // Where the back end sends its events: the same ordered queue the answers take.
  PageQueue& page_queue() { return parts_->queue; }
  void invoke_handler(AppCommandHandler handler) { parts_->handler = std::move(handler); }
  void setup(SetupHook hook) { parts_->setup = std::move(hook); }
  // A service of a registered record that starts when the application is built (its
  // threads, for instance), not while the builder is being filled in.
  void start_with_build(std::function<void(StateRegistry&)> start) {
    parts_->services.push_back(std::move(start));
  }
  const std::string& bridge_key() const { return parts_->key; }

 private:
  friend class Application;
  struct Parts {
    // Declared first, released last: records in the registry may hold references to it.
    PageQueue queue;
    std::string key;
    AppCommandHandler handler;
    SetupHook setup;
    std::vector<std::function<void(StateRegistry&)>> services;
    StateRegistry state;
  };
  std::unique_ptr<Parts> parts_;
};

// A built application: the builder's parts, the context and the page bridge over them. Building
// it starts the registered records' services.
class Application {
 public:
  Application(Builder builder, AppContext context);
  Application(Application&&) = default;
  ~Application();

  const AppContext& context() const { return *context_; }
  PageBridge& bridge() { return *bridge_; }
  Builtins& builtins() { return *builtins_; }
  PageQueue& queue() { return parts_->queue; }
  StateRegistry& state() { return parts_->state; }
  Result<void, std::string> run_setup() { return parts_->setup(parts_->state); }
  // The page-API script for a window that posts to the platform's message handler.
  std::string page_api_script(std::string_view send_expression) const;

  // Releases the registered state now (the open store saves its image once more), so that
  // the platform can end the process right after.
  void release_state() { parts_->state.clear(); }

 private:
  std::unique_ptr<Builder::Parts> parts_;
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<Builtins> builtins_;
  std::unique_ptr<PageBridge> bridge_;
};

// The windowing system the shell runs on.
class Platform {
 public:
  virtual ~Platform() = default;
  // Opens the window "main" and runs the event loop on this, the process's first thread. On a
  // normal end it releases the application's state and ends the process with exit code 0;
  // it comes back only with a description of what failed before the loop ran.
  virtual std::string run(Application app) = 0;
};

// Builds the application and hands it to the platform; returns only with an error.
std::string build_and_run(Builder builder, AppContext context, Platform& platform);

}  // namespace qv::shell
