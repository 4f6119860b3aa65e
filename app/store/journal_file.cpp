/*
 * Keeps one descriptor together with the end of the records, the allocated file length and the
 * record count. prepare writes a complete file under the temporary name, install renames it into
 * place, and create does both; open resumes a journal from positions the caller gives. append
 * writes where the records end, grows the file when a record does not fit, and moves its counts on
 * only after the flush.
 */
#include "app/store/journal_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "app/store/file_system.hpp"

namespace qv::db {

JournalFile::JournalFile(JournalFile&& o) noexcept
    : fd_(o.fd_), size_(o.size_), allocated_(o.allocated_), records_(o.records_) {
  // Leaves the source without a descriptor, so that only one of the two objects closes it.
  o.fd_ = -1;
}

JournalFile& JournalFile::operator=(JournalFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    size_ = o.size_;
    allocated_ = o.allocated_;
    records_ = o.records_;
    o.fd_ = -1;
  }
  return *this;
}

JournalFile::~JournalFile() { close(); }

void JournalFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

JournalResult<JournalFile> JournalFile::create(const std::filesystem::path& path,
                                               const ImageId& image) {
  auto f = TRY(prepare(path, image));
  TRY_VOID(f.install(path));
  return f;
}

JournalResult<JournalFile> JournalFile::prepare(const std::filesystem::path& path,
                                                const ImageId& image,
                                                std::span<const Bytes> records) {
  auto dir = path.parent_path();
  // A bare file name has no parent path; "." gives sync_dir a folder to flush. install has to work
  // out the same folder to find the temporary file.
  if (dir.empty()) dir = ".";
  const auto tmp = dir / kJournalTemp;
  const auto files = file_system();
  JournalFile f;
  f.fd_ = TRY(files->open_for_writing(tmp, true));
  Bytes start = journal_header(image);
  for (const Bytes& r : records) start.insert(start.end(), r.begin(), r.end());
  const std::size_t used = start.size();
  // With no records the header takes 36 bytes, so the file is 49188 bytes long and size_ stays 36.
  start.resize(used + kGrowth);
  TRY_VOID(files->write_at(f.fd_, start, 0));
  // Flushed before install renames it, so that the journal's name never leads to contents still
  // unwritten.
  TRY_VOID(files->sync(f.fd_));
  f.size_ = used;
  f.allocated_ = start.size();
  f.records_ = records.size();
  return f;
}

JournalResult<void> JournalFile::install(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const auto files = file_system();
  // The open descriptor follows the file through the rename, so append goes on without reopening.
  TRY_VOID(files->rename_replace(dir / kJournalTemp, path));
  return files->sync_dir(dir);
}

JournalResult<JournalFile> JournalFile::open(const std::filesystem::path& path,
                                             std::uint64_t end, std::uint64_t file_size,
                                             std::uint64_t records) {
  JournalFile f;
  f.fd_ = TRY(file_system()->open_for_writing(path, false));
  // Taken as given, not checked against the file; `end` must not lie past `file_size`.
  f.size_ = end;
  f.allocated_ = file_size;
  f.records_ = records;
  return f;
}

// Zeros up to `to` and a step further; flushed with the record that needs them.
JournalResult<void> JournalFile::grow(std::uint64_t to) {
  // `to` must not be below allocated_, or the unsigned difference wraps. From 49188 allocated, to
  // = 49500 writes 49464 zeros and gives 98652.
  const Bytes zeros(static_cast<std::size_t>(to - allocated_ + kGrowth), 0);
  TRY_VOID(file_system()->write_at(fd_, zeros, allocated_));
  allocated_ += zeros.size();
  return {};
}

JournalResult<void> JournalFile::append(std::span<const std::uint8_t> record) {
  if (fd_ < 0) return err(std::string("变更日志未打开"));
  const std::uint64_t allocated = allocated_;
  const auto files = file_system();
  // A lambda, so that TRY_VOID leaves only this block and the cleanup below still runs.
  auto written = [&]() -> JournalResult<void> {
    if (size_ + record.size() > allocated_) TRY_VOID(grow(size_ + record.size()));
    TRY_VOID(files->write_at(fd_, record, size_));
    return files->sync_data(fd_);
  }();
  if (!written) {
    // A piece of a record left behind would be read as a cut tail; better none at all.
    const Bytes zeros(std::min<std::uint64_t>(record.size(), allocated - size_), 0);
    (void)files->write_at(fd_, zeros, size_);
    // The zeros above stop at the old end of the file; whatever was written past it goes with this
    // cut.
    if (allocated_ > allocated) (void)files->truncate(fd_, allocated);
    allocated_ = allocated;
    (void)files->sync_data(fd_);
    // Cleanup results are ignored: the caller gets the error that stopped the append.
    return written;
  }
  size_ += record.size();
  ++records_;
  return {};
}

}  // namespace qv::db
