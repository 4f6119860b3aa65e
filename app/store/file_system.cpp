/*
 * Carries out the file operations of a save with POSIX calls or the platform helpers, and turns a
 * failed POSIX call into its errno text. Callers fetch the shared instance with file_system() and
 * go through its virtual methods, so use_file_system can replace what they reach. The mutex guards
 * that shared pointer, not the file operations.
 */
#include "app/store/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "app/platform/files.hpp"

namespace qv::db {

namespace {

std::mutex current_mutex;
std::shared_ptr<FileSystem> current;

// Has to run right after the failed call, before anything else can change errno.
FileSystem::Done os_failure() { return err(platform::os_error_text(errno)); }

}  // namespace

FileSystem::Done FileSystem::write_file_synced(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> data) {
  return platform::write_file_synced(path, data);
}

FileSystem::Done FileSystem::rename_replace(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  return platform::rename_replace(from, to);
}

FileSystem::Done FileSystem::sync_dir(const std::filesystem::path& dir) {
  return platform::sync_dir(dir);
}

Result<int, std::string> FileSystem::open_for_writing(const std::filesystem::path& path,
                                                      bool create) {
  // With `create`, O_TRUNC empties an existing file; without it a missing file is an error and the
  // contents stay. Mode 0600 matters only for a file made here.
  const int fd = ::open(path.c_str(), create ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC
                                             : O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return err(platform::os_error_text(errno));
  return fd;
}

// Written a page at a time: the page cache keeps what one write fills as one unit, and a
// later record written into a big unit would have all of it written out again.
FileSystem::Done FileSystem::write_at(int fd, std::span<const std::uint8_t> data,
                                      std::uint64_t at) {
  constexpr std::size_t kPage = 4096;
  std::size_t done = 0;
  while (done < data.size()) {
    // Each piece stops at a page boundary: 10000 bytes at 5000 go out as 3192 (up to 8192), 4096
    // and 2712. After a short write the next piece runs to that same boundary.
    const std::size_t piece = std::min(data.size() - done, kPage - (at + done) % kPage);
    ssize_t n = ::pwrite(fd, data.data() + done, piece, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FileSystem::Done FileSystem::sync(int fd) {
  if (::fsync(fd) != 0) return os_failure();
  return {};
}

FileSystem::Done FileSystem::sync_data(int fd) {
  // fdatasync may leave out times, but it still flushes a changed file size that later reads need;
  // JournalFile::append counts on this after growing the file.
  if (::fdatasync(fd) != 0) return os_failure();
  return {};
}

FileSystem::Done FileSystem::truncate(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return os_failure();
  return {};
}

std::shared_ptr<FileSystem> file_system() {
  std::lock_guard lock(current_mutex);
  if (!current) current = std::make_shared<FileSystem>();
  // The caller's own reference keeps the instance alive if another is put in meanwhile.
  return current;
}

void use_file_system(std::shared_ptr<FileSystem> files) {
  std::lock_guard lock(current_mutex);
  // If this drops the last reference, the old instance is destroyed with the mutex held, so its
  // destructor must not call file_system().
  current = std::move(files);
}

}  // namespace qv::db
