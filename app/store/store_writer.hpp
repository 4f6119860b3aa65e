// The writer of a store's saves: the journal records and whole images in the order the saves
// were taken, and the compaction that runs in the background with its switch to the new image
// and journal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/store/journal.hpp"
#include "app/store/store.hpp"

namespace qv::db {

// The saves of one store, in the order they were taken. Whoever writes holds `io` and writes
// every save queued up to its own, so that a journal record never goes out before one taken
// earlier; taking a save only holds `state`, for a moment.
//
// A compaction that falls due on the way writes its image on a thread of its own, so that no
// save waits for it: its changes go into the journal first, like any save's, and so do the
// saves after it, which are also kept for the new journal. Only the switch to the new image
// and journal holds `io`: the new journal, holding those saves, is written and flushed under
// its temporary name before the new image is renamed into place, so that a crash between
// the two renames leaves it to be found there (open_store_file looks).
struct Db::Writer {
  Writer(std::filesystem::path p, KeyView k) : path(std::move(p)), key(k) {}
  ~Writer() {
    wait_compacted();
    if (compactor.joinable()) compactor.join();
  }

  struct Entry {
    Entry() = default;
    Entry(Entry&&) = default;
    ~Entry() { wipe(changes); }  // plain rows, as the image is
    std::uint64_t number = 0;
    Bytes changes;                    // a patchset: alone, or with a background compaction
    std::optional<sqlite::Image> image;  // the whole store: a compaction
    bool background = false;  // `changes` are journalled and `image` written meanwhile
  };

  const std::filesystem::path path;  // "store.db"
  const SecretKey32 key;

  std::mutex state;
  // Under `state`:
  std::deque<Entry> queue;
  std::uint64_t taken = 0;    // saves numbered so far
  std::uint64_t durable = 0;  // every save up to this one is on disk
  bool compact_due = true;    // the next save writes the whole image
  std::string last_error;

  std::mutex io;
  // Under `io`:
  enum class Journal : std::uint8_t {
    intact,   // `journal` extends the image on disk up to `durable`
    missing,  // no journal for that image yet: the next record starts one
    broken,   // disk lags memory by changes no record holds: only compaction mends it
  };
  Journal journal_state = Journal::broken;
  JournalFile journal;
  ImageId image{};  // of "store.db" on disk
  std::uint64_t image_bytes = 0;
  bool compacting = false;  // a compaction's image is being written by `compactor`
  std::uint64_t generation = 0;  // whole images written in the foreground so far
  std::vector<Bytes> tail;  // while compacting: the changes journalled since its image
  std::condition_variable_any compacted;  // `compacting` went false
  std::thread compactor;

  std::filesystem::path journal_path() const;
  DbResult<void> write_changes(const Bytes& changes);
  // Image first, then a new empty journal: a crash between the two leaves the old journal
  // naming the old image, so that it is ignored rather than replayed twice.
  DbResult<void> write_whole(const sqlite::Image& plain);
  // A background compaction's entry: its changes as a record, then its image on the
  // compactor; a journal that cannot take the record is mended by writing the image now.
  DbResult<void> write_background(Entry& entry);
  // The compactor's work: the image written, then the switch to it and its journal.
  void compact(std::shared_ptr<sqlite::Image> plain, std::uint64_t started);
  void wait_compacted();
  std::string broken_reason();
  bool over_threshold() const;
};

// The folder a store's file is in.
std::filesystem::path folder_of(const std::filesystem::path& path);

// Writes `data` to `tmp`, flushed, and renames it over `target`; the folder is flushed after
// the rename so that the new name survives a power loss too. `rename_prefix` goes before the
// text of a failed rename.
DbResult<void> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            std::span<const std::uint8_t> data, const char* rename_prefix);

}  // namespace qv::db
