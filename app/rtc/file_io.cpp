/*
 * Reads a file by offset for sending, and collects received bytes in a temporary file that commit
 * renames to its target. Each object owns its descriptor, and -1 marks one that was moved from or
 * committed, for which the destructor does nothing. append and commit need an open descriptor, so
 * neither may follow a successful commit.
 */
#include "app/rtc/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform/files.hpp"
#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"

namespace qv::rtc {

namespace {

Err<std::string> os_err(int code) {
  return err(platform::os_error_text(code));
}

}  // namespace

Result<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_err(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return os_err(e);
  }
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return os_err(EISDIR);
  }
  return FileSource(fd, static_cast<std::uint64_t>(st.st_size));
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Bytes, std::string> FileSource::read_at(std::uint64_t offset, std::size_t len) const {
  Bytes out(len);
  std::size_t got = 0;
  while (got < len) {
    // pread leaves the file position alone, so calls may ask for offsets in any order.
    ssize_t n = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) return err(std::string("the file became shorter while it was sent"));
    got += static_cast<std::size_t>(n);
  }
  return out;
}

Result<PartFile, std::string> PartFile::create(const std::filesystem::path& dir) {
  for (;;) {
    auto path = dir / (".incoming-" + hex_encode(crypto::random_array<8>()) + ".part");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return PartFile(fd, std::move(path));
    if (errno != EEXIST) return os_err(errno);
  }
}

PartFile::~PartFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

Result<void, std::string> PartFile::append(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void, std::string> PartFile::commit(const std::filesystem::path& target) {
  if (::fsync(fd_) != 0) return os_err(errno);
  TRY_VOID(platform::rename_replace(path_, target));
  ::close(fd_);
  // From here the destructor leaves the file alone, so it stays at target even if flushing the
  // folder fails. A failure before the rename keeps the descriptor, and the destructor then
  // removes the temporary file.
  fd_ = -1;
  path_ = target;
  return platform::sync_dir(target.parent_path());
}

}  // namespace qv::rtc
