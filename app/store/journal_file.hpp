// The journal file "store.journal" beside "store.db": a header, then records, then zeros.
// The file grows ahead of its records, so that appending a record overwrites space that is
// there already and its flush does not wait for the file system to commit a new file size.
// A length of zero ends the records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "app/store/journal_record.hpp"
#include "core/bytes.hpp"

namespace qv::db {

inline constexpr const char* kJournalFile = "store.journal";
inline constexpr const char* kJournalTemp = "journal.tmp";

// The open journal file, appended to and flushed record by record.
class JournalFile {
 public:
  JournalFile() = default;
  JournalFile(JournalFile&& o) noexcept;
  JournalFile& operator=(JournalFile&& o) noexcept;
  ~JournalFile();

  // Writes an empty journal for `image` under a temporary name, flushed, renames it over
  // `path` and flushes the folder.
  static JournalResult<JournalFile> create(const std::filesystem::path& path,
                                           const ImageId& image);
  // The first half of create: the journal for `image` holding `records` (as journal_record
  // gives them, placed from 0), written and flushed as kJournalTemp beside `path`.
  static JournalResult<JournalFile> prepare(const std::filesystem::path& path,
                                            const ImageId& image,
                                            std::span<const Bytes> records = {});
  // The second half: the prepared file renamed over `path`, the folder flushed.
  JournalResult<void> install(const std::filesystem::path& path);
  // Opens the journal whose `records` records end at `end`, in a file of `file_size` bytes,
  // for appending.
  static JournalResult<JournalFile> open(const std::filesystem::path& path, std::uint64_t end,
                                         std::uint64_t file_size, std::uint64_t records);

  // Appends and flushes one record; on failure the file is as it was.
  JournalResult<void> append(std::span<const std::uint8_t> record);

  // How far the file grows ahead of its records at a time.
  static constexpr std::uint64_t kGrowth = 48 * 1024;

  explicit operator bool() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }  // header and records
  std::uint64_t records() const { return records_; }
  void close();

 private:
  JournalResult<void> grow(std::uint64_t to);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::uint64_t allocated_ = 0;  // bytes of the file
  std::uint64_t records_ = 0;
};

}  // namespace qv::db
