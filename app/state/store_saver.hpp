// Coalesced saves of the open store on the message path. Changes of rows are made in memory
// under the `db` lock and only marked here; one thread saves them, so that a save writes every
// change made before it started and the reader goes on with the next frames while it runs.
// What must not happen before a change is on disk (a sealed frame leaving, an incoming message
// being acknowledged, a command's answer) is queued behind a save and runs once it completed.
// Only such waiting work starts a save; a change that nothing waits on rides the next save or
// the idle save, kIdleSave after the oldest unsaved change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/runtime/fifo.hpp"
#include "app/state/app.hpp"
#include "core/result.hpp"

namespace qv {

using SaveResult = Result<void, std::string>;

inline constexpr const char* kStoreNotOpen = "本地库未打开";

class StoreSaver {
 public:
  using Clock = std::chrono::steady_clock;
  // Runs on the saver's thread with no lock of App held; never waits on anything but locks.
  using AfterSave = std::function<void(const SaveResult&)>;

  explicit StoreSaver(App& app);
  ~StoreSaver();  // stop()
  // Saves what is pending, runs what is queued, then ends the thread. Work queued afterwards
  // runs at once, after a save of its own.
  void stop();
  StoreSaver(const StoreSaver&) = delete;
  StoreSaver& operator=(const StoreSaver&) = delete;

  static constexpr std::chrono::milliseconds kIdleSave{1000};
  // Another idle period than kIdleSave (tests).
  void set_idle_save(Clock::duration d);
  // Runs `then` once a save that holds every change marked so far has completed (or failed:
  // the result says which). Queued work runs in the order queued. Work that nobody waits
  // for in person (the acknowledgement of a receipt) may be `lazy`: it starts no save of its
  // own and rides the next one, or the idle save; it keeps its order only with other lazy work
  // and holds up nothing queued after it.
  enum class Wait : std::uint8_t { now, lazy };
  void after_save(AfterSave then, Wait wait = Wait::now);
  // Runs `then` in turn with the work queued before it, without waiting for a save.
  void in_turn(std::function<void()> then);
  // Waits until every change marked so far is on disk; the save's error otherwise.
  SaveResult wait_saved();
  // Called with the `db` lock held by whoever has just saved the open store successfully and
  // is about to replace or close it: every change marked so far belonged to that store and is
  // on disk, so no later save of another store is taken for it.
  void store_saved_before_replace();

  // The saves this saver has written so far (tests and benchmarks count them per text).
  std::uint64_t saves_written();

  // What the saver's thread does next, from its counters and the time: the decision alone,
  // so that its wake-ups can be checked with any clock.
  struct View {
    std::uint64_t changes = 0;  // marked so far
    std::uint64_t saved = 0;    // on disk up to this one
    std::uint64_t failed = 0;   // the last failed save held the changes up to this one
    std::optional<std::uint64_t> front;  // the change the oldest queued work waits for
    std::optional<std::uint64_t> lazy_front;  // the same for the oldest lazy work
    Clock::time_point idle_since{};      // when the oldest change no save has tried was marked
    bool stopping = false;
    Clock::duration idle = kIdleSave;
  };
  struct Step {
    enum Kind : std::uint8_t { save, run, wait, wait_until, end } kind;
    Clock::time_point until{};  // for wait_until: the idle save's time
  };
  static Step next_step(const View& v, Clock::time_point now);

 private:
  // Only a store change marks, once, when it ends (app/state/store_change.hpp).
  friend class StoreChange;
  // Marks a change of rows; called with the `db` lock held, after the change. It is saved by
  // the next save that waiting work starts, or by the idle save.
  void changed();

  struct Work {
    std::uint64_t change = 0;  // 0: needs no save
    AfterSave run;
  };
  void loop();
  View view() const;
  SaveResult save_once(std::uint64_t& reached);

  App& app_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint64_t changes_ = 0;
  Clock::time_point idle_since_{};
  Clock::duration idle_ = kIdleSave;
  std::uint64_t saved_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t written_ = 0;
  Fifo<Work> queue_;
  Fifo<Work> lazy_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace qv
