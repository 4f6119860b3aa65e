// Coalesced saves of the open store on the message path. Changes of rows are made in memory
// under the `db` lock and only marked here; one thread saves them, so that a save writes every
// change made before it started and the reader goes on with the next frames while it runs.
// What must not happen before a change is on disk (a sealed frame leaving, an incoming message
// being acknowledged) is queued behind the save and runs when it has completed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "app/state/app.hpp"
#include "core/result.hpp"

namespace qv {

using SaveResult = Result<void, std::string>;

class StoreSaver {
 public:
  // Runs on the saver's thread with no lock of App held; never waits on anything but locks.
  using AfterSave = std::function<void(const SaveResult&)>;

  explicit StoreSaver(App& app);
  ~StoreSaver();  // stop()
  // Saves what is pending, runs what is queued, then ends the thread. Work queued afterwards
  // runs at once, after a save of its own.
  void stop();
  StoreSaver(const StoreSaver&) = delete;
  StoreSaver& operator=(const StoreSaver&) = delete;

  // Marks a change of rows; called with the `db` lock held, after the change. A change that
  // nothing waits on (a message's state moving on) is not saved on its own at once: it goes
  // with the next save that is due, or after kIdleSave.
  enum class Urgency : std::uint8_t { now, idle };
  void changed(Urgency urgency = Urgency::now);
  static constexpr std::chrono::milliseconds kIdleSave{1000};
  // Runs `then` once a save that holds every change marked so far has completed (or failed:
  // the result says which). Queued work runs in the order queued.
  void after_save(AfterSave then);
  // Runs `then` in turn with the work queued before it, without waiting for a save.
  void in_turn(std::function<void()> then);
  // Waits until every change marked so far is on disk; the save's error otherwise.
  SaveResult wait_saved();

 private:
  struct Work {
    std::uint64_t change = 0;  // 0: needs no save
    AfterSave run;
  };
  void loop();
  SaveResult save_once(std::uint64_t& reached);

  App& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t changes_ = 0;  // changes marked so far
  std::uint64_t urgent_ = 0;   // the last change that is to be saved at once
  std::chrono::steady_clock::time_point idle_since_{};  // the oldest unsaved idle change
  std::uint64_t saved_ = 0;    // every change up to this one is on disk
  std::uint64_t failed_ = 0;   // the last save that failed held the changes up to this one
  std::deque<Work> queue_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qv
