#include "app/state/store_saver.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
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
}

void StoreSaver::changed() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = changes_ <= std::max(saved_, failed_);
    if (first) idle_since_ = Clock::now();
    ++changes_;
  }
  // The first unsaved change arms the idle save, also when the saver waits without a deadline.
  if (first) wake_.notify_all();
}

void StoreSaver::after_save(AfterSave then, Wait wait) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      (wait == Wait::lazy ? lazy_ : queue_).push({changes_, std::move(then)});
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
      queue_.push({0, [f = std::move(then)](const SaveResult&) { f(); }});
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

void StoreSaver::store_saved_before_replace() {
  {
    std::lock_guard lock(mutex_);
    saved_ = std::max(saved_, changes_);
  }
  wake_.notify_all();
}

std::uint64_t StoreSaver::saves_written() {
  std::lock_guard lock(mutex_);
  return written_;
}

void StoreSaver::set_idle_save(Clock::duration d) {
  {
    std::lock_guard lock(mutex_);
    idle_ = d;
  }
  wake_.notify_all();
}

StoreSaver::Step StoreSaver::next_step(const View& v, Clock::time_point now) {
  const std::uint64_t settled = std::max(v.saved, v.failed);
  if (v.front) {
    if (*v.front <= v.saved) return {Step::run};
    return {Step::save};
  }
  if (v.lazy_front && *v.lazy_front <= v.saved) return {Step::run};
  // Lazy work waits like a change does; a failed save is tried again for it at the idle time.
  if (v.changes > settled || v.lazy_front) {
    const auto due = v.idle_since + v.idle;
    if (v.stopping || now >= due) return {Step::save};
    return {Step::wait_until, due};
  }
  if (v.stopping) return {Step::end};
  return {Step::wait};
}

StoreSaver::View StoreSaver::view() const {
  View v{changes_, saved_, failed_, std::nullopt, std::nullopt, idle_since_, stopping_, idle_};
  if (!queue_.empty()) v.front = queue_.front().change;
  if (!lazy_.empty()) v.lazy_front = lazy_.front().change;
  return v;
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
    if (!app_.db.value) return err(std::string(kStoreNotOpen));
    auto taken = db::take_image(*app_.db.value);
    if (!taken) return err(std::move(taken).error());
    image.emplace(std::move(*taken));
  }
  return db::write_image(std::move(*image));
}

void StoreSaver::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    const Step step = next_step(view(), Clock::now());
    if (step.kind == Step::end) {
      // Under the same lock as the decision: whatever is queued from here on runs at once.
      stopped_ = true;
      return;
    }
    if (step.kind == Step::wait) {
      wake_.wait(lock);
      continue;
    }
    if (step.kind == Step::wait_until) {
      wake_.wait_until(lock, step.until);
      continue;
    }

    std::optional<SaveResult> outcome;
    std::uint64_t reached = 0;
    if (step.kind == Step::save) {
      lock.unlock();
      outcome = save_once(reached);
      if (!*outcome) std::fprintf(stderr, "[db] 落盘失败：%s\n", outcome->error().c_str());
      lock.lock();
      if (*outcome) {
        saved_ = std::max(saved_, reached);
        ++written_;
      } else {
        failed_ = std::max(failed_, reached);
      }
      // Changes made while this save ran wait their own idle time.
      if (changes_ > std::max(saved_, failed_)) idle_since_ = Clock::now();
    }

    // The work that this save (or an earlier one) settled, in order.
    std::vector<std::pair<Work, SaveResult>> settled;
    for (auto* queue : {&lazy_, &queue_}) {
      while (!queue->empty()) {
        const std::uint64_t change = queue->front().change;
        if (change <= saved_) {
          settled.emplace_back(queue->pop(), SaveResult{});
        } else if (outcome && !*outcome && change <= reached) {
          settled.emplace_back(queue->pop(), *outcome);
        } else {
          break;
        }
      }
    }
    if (!settled.empty()) {
      lock.unlock();
      for (auto& [w, r] : settled) w.run(r);
      lock.lock();
    }
  }
}

}  // namespace qv
