#include "app/commands/store_saver.hpp"

#include <cstdio>
#include <future>
#include <optional>
#include <vector>

namespace qv {

StoreSaver::StoreSaver(App& app) : app_(app), thread_([this] { loop(); }) {}

StoreSaver::~StoreSaver() { stop(); }

void StoreSaver::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  stopped_ = true;
}

void StoreSaver::changed(Urgency urgency) {
  {
    std::lock_guard lock(mutex_);
    if (changes_ <= std::max(saved_, failed_)) idle_since_ = std::chrono::steady_clock::now();
    ++changes_;
    if (urgency == Urgency::now) urgent_ = changes_;
  }
  wake_.notify_all();
}

void StoreSaver::after_save(AfterSave then) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back({changes_, std::move(then)});
      wake_.notify_all();
      return;
    }
  }
  std::uint64_t reached = 0;
  SaveResult r = save_once(reached);
  if (!r) std::fprintf(stderr, "[db] 落盘失败：%s\n", r.error().c_str());
  then(r);
}

void StoreSaver::in_turn(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      queue_.push_back({0, [f = std::move(then)](const SaveResult&) { f(); }});
      wake_.notify_all();
      return;
    }
  }
  then();
}

SaveResult StoreSaver::wait_saved() {
  auto done = std::make_shared<std::promise<SaveResult>>();
  auto result = done->get_future();
  after_save([done](const SaveResult& r) { done->set_value(r); });
  return result.get();
}

// Takes the image under the `db` lock and writes it without: a change marked before the image
// was taken is in it, since changes are marked under the same lock.
SaveResult StoreSaver::save_once(std::uint64_t& reached) {
  std::optional<db::StoreImage> image;
  {
    std::lock_guard lock(app_.db.mutex);
    {
      std::lock_guard own(mutex_);
      reached = changes_;
    }
    if (!app_.db.value) return {};
    auto taken = db::take_image(*app_.db.value);
    if (!taken) return err(std::move(taken).error());
    image.emplace(std::move(*taken));
  }
  return db::write_image(std::move(*image));
}

void StoreSaver::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    // A save is due for changes no save has tried yet, or for queued work whose changes the
    // last (failed) save did not bring to disk.
    const auto idle_deadline = idle_since_ + kIdleSave;
    auto save_due = [&] {
      const std::uint64_t settled = std::max(saved_, failed_);
      if (urgent_ > settled) return true;
      if (changes_ > settled && (stopping_ || std::chrono::steady_clock::now() >= idle_deadline))
        return true;
      return !queue_.empty() && queue_.front().change > saved_;
    };
    auto ready = [&] {
      return stopping_ || save_due() || (!queue_.empty() && queue_.front().change <= saved_);
    };
    if (changes_ > std::max(saved_, failed_))
      wake_.wait_until(lock, idle_deadline, ready);
    else
      wake_.wait(lock, ready);
    if (!ready()) continue;

    std::optional<SaveResult> outcome;
    std::uint64_t reached = 0;
    if (save_due()) {
      lock.unlock();
      outcome = save_once(reached);
      if (!*outcome) std::fprintf(stderr, "[db] 落盘失败：%s\n", outcome->error().c_str());
      lock.lock();
      if (*outcome)
        saved_ = std::max(saved_, reached);
      else
        failed_ = std::max(failed_, reached);
      // Idle changes made while this save ran wait their own time.
      if (changes_ > std::max(saved_, failed_)) idle_since_ = std::chrono::steady_clock::now();
    }

    // The work that this save (or an earlier one) settled, in order.
    std::vector<std::pair<Work, SaveResult>> settled;
    while (!queue_.empty()) {
      Work& w = queue_.front();
      if (w.change <= saved_) {
        settled.emplace_back(std::move(w), SaveResult{});
      } else if (outcome && !*outcome && w.change <= reached) {
        settled.emplace_back(std::move(w), *outcome);
      } else {
        break;
      }
      queue_.pop_front();
    }
    if (!settled.empty()) {
      lock.unlock();
      for (auto& [w, r] : settled) w.run(r);
      lock.lock();
    }
    if (stopping_ && queue_.empty() && changes_ <= std::max(saved_, failed_)) return;
  }
}

}  // namespace qv
