#include "app/state/context.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "app/platform/data_dir.hpp"
#include "app/state/relay_slot.hpp"

namespace qv {

namespace asio = boost::asio;

struct Context::Runtime {
  explicit Runtime(const Settings& s)
      : io(static_cast<int>(std::max(1u, s.io_threads))),
        work(asio::make_work_guard(io)),
        blocking(std::max(1u, s.blocking_threads)) {
    for (unsigned i = 0; i < std::max(1u, s.io_threads); ++i)
      threads.emplace_back([this] { io.run(); });
  }

  void stop() {
    lane.stop();
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
    blocking.stop();
    blocking.join();
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::thread_pool blocking;
  Lane lane;
};

Context::Context(EventSink& events_, std::filesystem::path data_dir, Settings settings_)
    : events(events_),
      settings(std::move(settings_)),
      data_dir_(data_dir.empty() ? platform::app_data_dir() : std::move(data_dir)),
      link_source_([this] { return relay_slot_link(app); }) {}

void Context::start() {
  if (runtime_) return;
  runtime_ = std::make_unique<Runtime>(settings);
  saver_ = std::make_unique<StoreSaver>(app);
}

Context::~Context() {
  if (!runtime_) return;  // never started: nothing runs, and App holds nothing yet
  // Pending saves and the frames that wait for them go out while the runtime still runs;
  // then the node connection ends, while its socket and tasks still have their runtime.
  saver_->stop();
  close_installed_connection(app);
  // The answer queues' sending ends wake their receivers through the runtime, so they go
  // while it still exists.
  {
    std::lock_guard lock(app.unlocked_identity.mutex);
    if (app.unlocked_identity.value) app.unlocked_identity.value->answer_waiters.clear();
  }
  runtime_->stop();
  // Destroying the io_context releases the tasks that never finished (their responders
  // answer), while App is still whole.
  runtime_.reset();
}

asio::io_context& Context::io() {
  return runtime_->io;
}
asio::thread_pool& Context::blocking() {
  return runtime_->blocking;
}
const std::filesystem::path& Context::data_dir() const {
  return data_dir_;
}
Lane& Context::direct_lane() {
  return runtime_->lane;
}
StoreSaver& Context::saver() {
  return *saver_;
}

}  // namespace qv
