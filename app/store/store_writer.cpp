/*
 * Puts the store's saves on disk in the order they were taken. take_image, called while the Db is
 * held, queues the recorded changes or a copy of the whole image under `state` and returns the
 * entry's number; write_image then holds `io` and writes the queue up to that number, whoever
 * queued the entries. Changes are appended to the journal, an image replaces the store file, and
 * an entry with both goes to the journal first and may leave its image to a thread. A failed write
 * sets compact_due, so that a later save copies the whole image. `io` is taken before `state`.
 */
#include "app/store/store_writer.hpp"

#include <algorithm>
#include <cstdio>

#include "app/store/file_system.hpp"

namespace qv::db {

// A bare "store.db" has no parent path; "." stands in, so that there is a folder to sync.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// The data is synced under `tmp` before the rename, so a crash leaves `target` old or new, not
// half written. An error from the last step comes back with `target` already replaced.
DbResult<void> replace_file(const std::filesystem::path& tmp, const std::filesystem::path& target,
                            std::span<const std::uint8_t> data, const char* rename_prefix) {
  const auto files = file_system();
  TRY_VOID(files->write_file_synced(tmp, data));
  auto renamed = files->rename_replace(tmp, target);
  if (!renamed) return err(rename_prefix + renamed.error());
  return files->sync_dir(folder_of(target));
}

std::filesystem::path Db::Writer::journal_path() const { return folder_of(path) / kJournalFile; }

DbResult<void> Db::Writer::write_changes(const Bytes& changes) {
  if (journal_state == Journal::broken) return err(broken_reason());
  if (changes.empty()) return {};
  auto written = [&]() -> DbResult<void> {
    if (journal_state == Journal::missing) {
      journal = TRY(JournalFile::create(journal_path(), image));
      journal_state = Journal::intact;
    }
    auto record = TRY(journal_record(key.span(), image, journal.records(), changes));
    return journal.append(record);
  }();
  if (!written) journal_state = Journal::broken;
  // Kept in plain, because the running compaction has to seal it again under the new image's id
  // and at a new position.
  if (written && compacting) tail.push_back(changes);
  return written;
}

DbResult<void> Db::Writer::write_whole(const sqlite::Image& plain) {
  ++generation;  // a compaction still being written is older: it gives way
  // Stays broken if a step below fails: changes queued after this image do not repeat what it
  // holds, so appending them to the old journal would leave a gap.
  journal_state = Journal::broken;
  auto sealed = TRY(seal_bytes(key.span(), plain.bytes()));
  TRY_VOID(replace_file(folder_of(path) / "db.tmp", path, sealed, ""));
  image = image_id_of(sealed);
  image_bytes = sealed.size();
  journal.close();
  journal_state = Journal::missing;
  // The image holds everything: a journal that cannot be started now is started by the
  // next record, whose save fails if it cannot be.
  if (auto created = JournalFile::create(journal_path(), image)) {
    journal = std::move(*created);
    journal_state = Journal::intact;
  }
  return {};
}

DbResult<void> Db::Writer::write_background(Entry& entry) {
  // Comes before `compacting` is set, so these changes stay out of the new `tail`: the entry's
  // image already has them. If a compaction is running, its image is older and they do belong in
  // its tail.
  auto written = write_changes(entry.changes);
  if (!written || journal_state != Journal::intact) return write_whole(*entry.image);
  // One compaction at a time; the running one will do.
  if (compacting) return {};
  compacting = true;
  tail.clear();
  if (compactor.joinable()) compactor.join();  // ended: `compacting` was false
  compactor = std::thread([this, plain = std::make_shared<sqlite::Image>(
                                     std::move(*entry.image)),
                           started = generation]() mutable {
    compact(std::move(plain), started);
  });
  return {};
}

void Db::Writer::compact(std::shared_ptr<sqlite::Image> plain, std::uint64_t started) {
  // A name of its own: a foreground compaction may write "db.tmp" meanwhile.
  const auto tmp = folder_of(path) / "db.next";
  const auto files = file_system();
  auto sealed = seal_bytes(key.span(), plain->bytes());
  plain.reset();
  auto written = [&]() -> DbResult<void> {
    if (!sealed) return err(sealed.error());
    return files->write_file_synced(tmp, *sealed);
  }();
  // Sealing and writing went on without `io`, so saves could continue; from here none can append,
  // and `tail` is complete.
  std::unique_lock held(io);
  const bool superseded = generation != started;
  auto switched = [&]() -> DbResult<void> {
    TRY_VOID(std::move(written));
    if (superseded) return {};
    const ImageId id = image_id_of(*sealed);
    std::vector<Bytes> records;
    // Numbering restarts at 0: if two saves came during the sealing, the new journal begins with
    // them as records 0 and 1, whatever the old one had reached.
    for (std::size_t i = 0; i < tail.size(); ++i)
      records.push_back(TRY(journal_record(key.span(), id, i, tail[i])));
    auto fresh = TRY(JournalFile::prepare(journal_path(), id, records));
    // Up to here the old image and its journal hold everything, and stay.
    TRY_VOID(files->rename_replace(tmp, path));
    journal.close();
    image = id;
    image_bytes = sealed->size();
    // The old journal does not extend the new image: until the new one is in place, only
    // a compaction brings disk and memory together again.
    journal_state = Journal::broken;
    // The image's rename is made durable before the journal's, so that a crash cannot leave the
    // old image beside a journal that extends the new one.
    TRY_VOID(files->sync_dir(folder_of(path)));
    TRY_VOID(fresh.install(journal_path()));
    journal = std::move(fresh);
    journal_state = Journal::intact;
    return {};
  }();
  if (superseded || !switched) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
  }
  for (Bytes& b : tail) wipe(b);
  tail.clear();
  compacting = false;
  if (!switched) {
    std::fprintf(stderr, "[db] 整理失败：%s\n", switched.error().c_str());
    std::lock_guard lock(state);
    last_error = switched.error();
    // The next save tries again.
    compact_due = true;
  }
  compacted.notify_all();
}

void Db::Writer::wait_compacted() {
  std::unique_lock held(io);
  compacted.wait(held, [this] { return !compacting; });
}

std::string Db::Writer::broken_reason() {
  std::lock_guard lock(state);
  return last_error.empty() ? std::string("变更日志需要整理") : last_error;
}

// For a 3 MiB image the limit is the 2 MiB floor (2097152): 600 records of 500000 bytes in all
// weigh 500000 + 600 * 2816 = 2189600, which is over it.
bool Db::Writer::over_threshold() const {
  return !compacting && journal_state == Journal::intact &&
         journal_weight(journal.size(), journal.records()) > compaction_size(image_bytes);
}

void wait_compacted(Db& db) { db.writer->wait_compacted(); }

DbResult<StoreImage> take_image(Db& db, Compact compact) {
  Db::Writer& w = *db.writer;
  bool whole;
  {
    std::lock_guard lock(w.state);
    whole = compact == Compact::now || w.compact_due || !db.changes;
  }
  Db::Writer::Entry entry;
  // A compaction that falls due is written in the background, after its changes went into
  // the journal; one asked for now (at open and close) is written before anything else.
  std::optional<Bytes> journalled;
  if (whole && compact == Compact::when_due && db.changes) {
    // If this fails, `journalled` stays empty and the image is written in the foreground instead.
    if (auto changes = db.changes->take()) journalled.emplace(std::move(*changes));
  }
  if (whole) {
    auto image = db.connection.serialize();
    if (!image) return err("序列化失败：" + image.error());
    entry.image.emplace(std::move(*image));
    if (journalled) {
      entry.changes = std::move(*journalled);
      entry.background = true;
    } else if (db.changes && !db.changes->restart()) {
      // Without a recorder every later save takes the whole image.
      db.changes.reset();
    }
  } else {
    auto changes = db.changes->take();
    if (!changes) {
      std::lock_guard lock(w.state);
      w.compact_due = true;
      return err(std::move(changes).error());
    }
    entry.changes = std::move(*changes);
  }
  std::lock_guard lock(w.state);
  entry.number = ++w.taken;
  if (whole) w.compact_due = false;
  const std::uint64_t number = entry.number;
  w.queue.push_back(std::move(entry));
  return StoreImage{db.writer, number};
}

DbResult<void> write_image(StoreImage image) {
  Db::Writer& w = *image.writer;
  std::lock_guard io(w.io);
  while (true) {
    std::optional<Db::Writer::Entry> entry;
    {
      std::lock_guard lock(w.state);
      // With 5, 6 and 7 queued, the caller of 6 writes 5 and 6 and leaves 7; the caller of 5 then
      // stops here at once and finds `durable` at 6.
      if (w.queue.empty() || w.queue.front().number > image.number) break;
      entry.emplace(std::move(w.queue.front()));
      w.queue.pop_front();
    }
    // `state` is free during the write: take_image can queue more, and broken_reason locks it
    // itself.
    auto written = !entry->image       ? w.write_changes(entry->changes)
                   : entry->background ? w.write_background(*entry)
                                       : w.write_whole(*entry->image);
    std::lock_guard lock(w.state);
    if (written) {
      w.durable = std::max(w.durable, entry->number);
      if (w.over_threshold()) w.compact_due = true;
    } else {
      w.last_error = std::move(written).error();
      w.compact_due = true;
    }
  }
  std::lock_guard lock(w.state);
  // A later whole image also covers an earlier save that failed: if 5 fails and 6 succeeds before
  // the caller of 5 gets `io`, that caller succeeds.
  if (w.durable >= image.number) return {};
  return err(w.last_error.empty() ? std::string("变更日志需要整理") : w.last_error);
}

}  // namespace qv::db
