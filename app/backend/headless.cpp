#include "app/backend/headless.hpp"

#include <future>

#include "app/backend/dispatcher.hpp"

namespace qv {

Headless::Headless(std::filesystem::path data_dir, Settings settings)
    : ctx_(*this, std::move(data_dir), std::move(settings)) {
  start_back_end(ctx_);
}

Headless::~Headless() = default;

Context& Headless::context() {
  return ctx_;
}

std::string Headless::unknown_command_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

Answer Headless::invoke(std::string_view name, json::Value args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  Responder responder([promise](Answer a) { promise->set_value(std::move(a)); });
  if (!invoke_handler(ctx_, name, std::move(args), std::move(responder)))
    return err(unknown_command_text(name));
  return future.get();
}

void Headless::emit(std::string name, json::Value payload) {
  {
    std::lock_guard lock(mutex_);
    log_.emplace_back(std::move(name), std::move(payload));
  }
  changed_.notify_all();
}

std::optional<Headless::Event> Headless::wait_event(EventPred pred,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  std::optional<Event> found;
  auto scan = [&] {
    for (; seen < log_.size(); ++seen)
      if (pred(log_[seen].first, log_[seen].second)) {
        found = log_[seen];
        return true;
      }
    return false;
  };
  changed_.wait_for(lock, limit, scan);
  return found;
}

std::vector<Headless::Event> Headless::events() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace qv
