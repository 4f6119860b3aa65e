#include "app/platform/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv::platform {

FolderLock::FolderLock(FolderLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dev_(o.dev_), ino_(o.ino_) {}

FolderLock& FolderLock::operator=(FolderLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

void FolderLock::release() {
  // Closing the only descriptor of the lock file drops the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

OsResult<std::optional<FolderLock>> FolderLock::try_acquire(const std::filesystem::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return err(os_error_text(errno));
  // A lock file rather than the folder itself: network file systems lock only files that are
  // open for writing. The file is never removed, since removing it would race a new holder.
  FolderLock lock;
  lock.fd_ = ::open((dir / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock.fd_ < 0) return err(os_error_text(errno));
  lock.dev_ = st.st_dev;
  lock.ino_ = st.st_ino;
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FolderLock>();
    if (errno != EINTR) return err(os_error_text(errno));
  }
  return std::optional<FolderLock>(std::move(lock));
}

bool FolderLock::covers(const std::filesystem::path& dir) const {
  struct stat st;
  return fd_ >= 0 && ::stat(dir.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

}  // namespace qv::platform
