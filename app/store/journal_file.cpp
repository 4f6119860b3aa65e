#include "app/store/journal_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "app/platform/files.hpp"
#include "app/store/journal.hpp"

namespace qv::db {

namespace {

// Written a page at a time: the page cache keeps what one write fills as one unit, and a
// later record written into a big unit would have all of it written out again.
JournalResult<void> write_all(int fd, std::span<const std::uint8_t> data, std::uint64_t at) {
  constexpr std::size_t kPage = 4096;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(data.size() - done, kPage - (at + done) % kPage);
    ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(platform::os_error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

JournalFile::JournalFile(JournalFile&& o) noexcept
    : fd_(o.fd_), size_(o.size_), allocated_(o.allocated_), records_(o.records_) {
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
  if (dir.empty()) dir = ".";
  const auto tmp = dir / kJournalTemp;
  JournalFile f;
  f.fd_ = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (f.fd_ < 0) return err(platform::os_error_text(errno));
  Bytes start = journal_header(image);
  for (const Bytes& r : records) start.insert(start.end(), r.begin(), r.end());
  const std::size_t used = start.size();
  start.resize(used + kGrowth);
  TRY_VOID(write_all(f.fd_, start, 0));
  if (::fsync(f.fd_) != 0) return err(platform::os_error_text(errno));
  TRY_VOID(check_save_step(SaveStep::journal_written));
  f.size_ = used;
  f.allocated_ = start.size();
  f.records_ = records.size();
  return f;
}

JournalResult<void> JournalFile::install(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  TRY_VOID(platform::rename_replace(dir / kJournalTemp, path));
  TRY_VOID(platform::sync_dir(dir));
  return check_save_step(SaveStep::journal_renamed);
}

JournalResult<JournalFile> JournalFile::open(const std::filesystem::path& path,
                                             std::uint64_t end, std::uint64_t file_size,
                                             std::uint64_t records) {
  JournalFile f;
  f.fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (f.fd_ < 0) return err(platform::os_error_text(errno));
  f.size_ = end;
  f.allocated_ = file_size;
  f.records_ = records;
  return f;
}

// Zeros up to `to` and a step further; flushed with the record that needs them.
JournalResult<void> JournalFile::grow(std::uint64_t to) {
  const Bytes zeros(static_cast<std::size_t>(to - allocated_ + kGrowth), 0);
  TRY_VOID(write_all(fd_, zeros, allocated_));
  allocated_ += zeros.size();
  return {};
}

JournalResult<void> JournalFile::append(std::span<const std::uint8_t> record) {
  if (fd_ < 0) return err(std::string("变更日志未打开"));
  const std::uint64_t allocated = allocated_;
  auto written = [&]() -> JournalResult<void> {
    TRY_VOID(check_save_step(SaveStep::append));
    if (size_ + record.size() > allocated_) TRY_VOID(grow(size_ + record.size()));
    TRY_VOID(write_all(fd_, record, size_));
    if (::fdatasync(fd_) != 0) return err(platform::os_error_text(errno));
    return {};
  }();
  if (!written) {
    // A piece of a record left behind would be read as a cut tail; better none at all.
    const Bytes zeros(std::min<std::uint64_t>(record.size(), allocated - size_), 0);
    (void)write_all(fd_, zeros, size_);
    if (allocated_ > allocated) (void)::ftruncate(fd_, static_cast<off_t>(allocated));
    allocated_ = allocated;
    (void)::fdatasync(fd_);
    return written;
  }
  size_ += record.size();
  ++records_;
  return {};
}

}  // namespace qv::db
