// A data folder of its own for each test: a fresh temporary folder that APPDATA points at,
// removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "app/platform/files.hpp"
#include "app/store/file_system.hpp"
#include "app/store/journal.hpp"
#include "app/store/seal.hpp"
#include "app/store/store.hpp"
#include "core/bytes.hpp"

namespace qv::testing {

class TempDataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // A unique name under the system's temporary folder ($TMPDIR or /tmp), so that runs
    // sharing a machine never meet.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    if (const char* v = std::getenv("APPDATA")) saved_appdata_ = v;
    setenv("APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    saved_appdata_ ? (void)setenv("APPDATA", saved_appdata_->c_str(), 1)
                   : (void)unsetenv("APPDATA");
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    EXPECT_FALSE(ec) << "left behind: " << root_ << ": " << ec.message();
  }

  // The data folder that the store uses (not created by the fixture).
  std::filesystem::path data_dir() const { return root_ / "quorvel"; }
  std::filesystem::path file(const char* name) const { return data_dir() / name; }

  static Bytes read(const std::filesystem::path& p) {
    auto r = platform::read_file(p);
    return r ? *r : Bytes{};
  }
  static void write(const std::filesystem::path& p, const Bytes& b) {
    ASSERT_TRUE(platform::write_file_synced(p, b).ok());
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_appdata_;
};

// A forked child running `body`, whose result is its exit status. The child is killed and
// reaped on every way out of the test, so none outlives it or its folder.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) : pid_(::fork()) {
    if (pid_ == 0) ::_exit(body());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  bool started() const { return pid_ > 0; }
  void kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // The child's status as waitpid gives it; -1 when it cannot be waited for.
  int wait() {
    int status = -1;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// The steps of a save at which a test makes the save fail, or the process stop.
enum class SaveStep : std::uint8_t {
  append,           // before a record is written
  image_written,    // "db.tmp" (or a background compaction's "db.next") written and flushed
  image_renamed,    // the image renamed over "store.db", folder flushed
  journal_written,  // the new journal written under its temporary name
  journal_renamed,  // the new journal renamed into place, folder flushed
};
// Returns the error text to fail the step with, or nothing to go on.
using SaveFault = std::function<std::optional<std::string>(SaveStep)>;

// The real file system, asking `fault` at each step of a save: a step that ends with a call
// fails that call once it is made; one that ends between two calls (the image renamed) fails
// the next call the same thread makes.
class StepFaults : public db::FileSystem {
 public:
  explicit StepFaults(SaveFault fault) : fault_(std::move(fault)) {}

  Done write_file_synced(const std::filesystem::path& path,
                         std::span<const std::uint8_t> data) override {
    TRY_VOID(pending());
    TRY_VOID(FileSystem::write_file_synced(path, data));
    const auto name = path.filename();
    if (name == "db.tmp" || name == "db.next") return ask(SaveStep::image_written);
    return {};
  }
  Done rename_replace(const std::filesystem::path& from,
                      const std::filesystem::path& to) override {
    TRY_VOID(pending());
    TRY_VOID(FileSystem::rename_replace(from, to));
    const auto name = from.filename();
    std::lock_guard lock(mutex_);
    renamed_[std::this_thread::get_id()] =
        name == "journal.tmp" ? Renamed::journal
        : (name == "db.tmp" || name == "db.next") && to.filename() == "store.db"
            ? Renamed::image
            : Renamed::other;
    return {};
  }
  Done sync_dir(const std::filesystem::path& dir) override {
    TRY_VOID(pending());
    TRY_VOID(FileSystem::sync_dir(dir));
    Renamed renamed;
    {
      std::lock_guard lock(mutex_);
      renamed = std::exchange(renamed_[std::this_thread::get_id()], Renamed::other);
      if (renamed == Renamed::image) image_renamed_[std::this_thread::get_id()] = true;
    }
    if (renamed == Renamed::journal) return ask(SaveStep::journal_renamed);
    return {};
  }
  Result<int, std::string> open_for_writing(const std::filesystem::path& path,
                                            bool create) override {
    TRY_VOID(pending());
    return FileSystem::open_for_writing(path, create);
  }
  // A journal's header goes at 0; anything further on is a record or the room for one.
  Done write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t at) override {
    TRY_VOID(pending());
    if (at > 0) TRY_VOID(ask(SaveStep::append));
    return FileSystem::write_at(fd, data, at);
  }
  Done sync(int fd) override {
    TRY_VOID(pending());
    TRY_VOID(FileSystem::sync(fd));
    return ask(SaveStep::journal_written);
  }
  Done sync_data(int fd) override {
    TRY_VOID(pending());
    return FileSystem::sync_data(fd);
  }
  Done truncate(int fd, std::uint64_t size) override {
    TRY_VOID(pending());
    return FileSystem::truncate(fd, size);
  }

 private:
  enum class Renamed : std::uint8_t { other, image, journal };
  Done ask(SaveStep step) {
    if (auto failure = fault_(step)) return err(std::move(*failure));
    return {};
  }
  Done pending() {
    {
      std::lock_guard lock(mutex_);
      if (!std::exchange(image_renamed_[std::this_thread::get_id()], false)) return {};
    }
    return ask(SaveStep::image_renamed);
  }
  SaveFault fault_;
  std::mutex mutex_;
  std::map<std::thread::id, Renamed> renamed_;
  std::map<std::thread::id, bool> image_renamed_;
};

// Every later save of any store asks `fault` at each step; an empty function ends that.
inline void set_save_fault(SaveFault fault) {
  db::use_file_system(fault ? std::make_shared<StepFaults>(std::move(fault)) : nullptr);
}

// While it lives, every save of the store fails as on a full disk: no journal record is
// appended and no image written.
class FullDisk {
 public:
  FullDisk() {
    set_save_fault([](SaveStep) -> std::optional<std::string> {
      return platform::os_error_text(ENOSPC);
    });
  }
  ~FullDisk() { set_save_fault({}); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

// Adds `n` sealed messages to the conversation of `account` in one transaction and saves the
// store (a whole image, as the journal is due for compaction then).
inline void prefill_messages(db::Db& db, const char* account, std::size_t n, db::KeyView key) {
  ASSERT_TRUE(db.connection.exec("BEGIN").ok());
  auto sealed = db::seal_bytes(key, to_bytes(std::string(200, 'x'))).value();
  for (std::size_t i = 0; i < n; ++i) {
    auto st = db.connection
                  .prepare("INSERT INTO messages(account_id, dir, mid, body_enc, state, ts) "
                           "VALUES(?1,'in',?2,?3,'read',?4)")
                  .value();
    ASSERT_TRUE(st.bind_text(1, account).ok() && st.bind_text(2, "old-" + std::to_string(i)).ok() &&
                st.bind_blob(3, sealed).ok() &&
                st.bind_int64(4, static_cast<std::int64_t>(i)).ok() && st.run().ok());
  }
  ASSERT_TRUE(db.connection.exec("COMMIT").ok());
  auto taken = db::take_image(db, db::Compact::now);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(db::write_image(std::move(*taken)).ok());
}

inline Key32 seed_of(std::uint8_t fill) {
  Key32 k;
  k.fill(fill);
  return k;
}

}  // namespace qv::testing
