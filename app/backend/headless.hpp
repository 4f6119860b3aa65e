// A back end with no window: calls go through the same dispatcher the page uses, and every
// event is kept in a log that can be waited on. Several can run side by side in one process,
// each with its own data folder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/runtime/events.hpp"
#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"

namespace qv {

class Headless : public EventSink {
 public:
  using Event = std::pair<std::string, json::Value>;
  using EventPred = std::function<bool(const std::string&, const json::Value&)>;

  explicit Headless(std::filesystem::path data_dir, Settings settings = {});
  ~Headless() override;

  // Waits for the answer. A name that is not a command answers unknown_command_text(name).
  Answer invoke(std::string_view name, json::Value args);
  // Waits until an event matching pred has been emitted (looks at past ones too).
  std::optional<Event> wait_event(EventPred pred, std::chrono::milliseconds limit);
  // Every event emitted so far, in order.
  std::vector<Event> events() const;

  Context& context();

  void emit(std::string name, json::Value payload) override;

  static std::string unknown_command_text(std::string_view name);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> log_;
  Context ctx_;  // last: it is stopped (and may still emit) before the log goes
};

}  // namespace qv
