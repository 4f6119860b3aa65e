// An exclusive lock on a folder, so that one program instance at a time works in it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "app/platform/files.hpp"

namespace qv::platform {

// Held through an open lock file inside the folder until the object is released or destroyed;
// the system drops it when the process ends, however it ends, so a crash leaves no stale lock.
// Another holder is refused whether it is another process or another object in this one.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(FolderLock&& o) noexcept;
  FolderLock& operator=(FolderLock&& o) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { release(); }

  // Locks `dir` (which must exist) without waiting: nothing when someone else holds it.
  static OsResult<std::optional<FolderLock>> try_acquire(const std::filesystem::path& dir);

  // True when this lock is held on the folder `dir`, however that folder is spelt.
  bool covers(const std::filesystem::path& dir) const;

  void release();

 private:
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace qv::platform
