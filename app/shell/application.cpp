/*
 * Turns a filled builder into an application: the constructor wires the built-ins and the page
 * bridge to the builder's queue, handler and state, and the platform then runs it.
 */
#include "app/shell/application.hpp"


namespace qv::shell {

Builder Builder::with_defaults() {
  Builder b;
  b.parts_ = std::make_unique<Parts>();
  b.parts_->key = make_bridge_key();
  b.parts_->handler = [](StateRegistry&, std::string_view, json::Value, Reply) { return false; };
  b.parts_->setup = [](StateRegistry&) -> Result<void, std::string> { return {}; };
  return b;
}

Application::Application(Builder builder, AppContext context)
    : parts_(std::move(builder.parts_)),
      context_(std::make_unique<AppContext>(std::move(context))) {
  // The parts live on the heap, so this pointer, caught by the handler below, stays valid when the
  // Application is moved.
  Builder::Parts* parts = parts_.get();
  builtins_ = std::make_unique<Builtins>(*context_, parts->queue);
  bridge_ = std::make_unique<PageBridge>(
      parts->key, context_->permissions,
      [parts](std::string_view name, json::Value args, Reply reply) {
        return parts->handler(parts->state, name, std::move(args), std::move(reply));
      },
      parts->queue, *builtins_);
  // Services start last, when the bridge and the built-ins already exist.
  for (auto& start : parts->services) start(parts->state);
}

// A moved-from Application has no parts_ and clears nothing.
Application::~Application() {
  // The state first: its records may still answer calls through the queue and the bridge.
  if (parts_) parts_->state.clear();
}

std::string Application::page_api_script(std::string_view send_expression) const {
  json::Value key(parts_->key);
  return shell::page_api_script(key.to_json(), send_expression);
}

std::string build_and_run(Builder builder, AppContext context, Platform& platform) {
  return platform.run(Application(std::move(builder), std::move(context)));
}

}  // namespace qv::shell
