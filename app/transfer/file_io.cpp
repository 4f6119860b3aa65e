/*
 * Reads a file at given offsets for sending, and collects received bytes in a temporary file that
 * either gets a free final name or is deleted. Each class owns one descriptor and closes it on
 * destruction, with -1 marking one that was moved from or committed. A receiver calls create, then
 * append in the order of the bytes, then commit_beside; once that has renamed the file, nothing
 * more can be appended.
 */
#include "app/transfer/file_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "app/messaging/file_protocol.hpp"
#include "app/platform/files.hpp"
#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"

namespace qv::rtc {

namespace {

Err<std::string> os_err(int code) {
  return err(platform::os_error_text(code));
}

// Gives `from` the name `to` unless `to` exists. Where the file system cannot rename that way,
// a second link and the removal of the first do the same.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // RENAME_NOREPLACE makes the check and the rename one step, so a file created meanwhile is not
  // overwritten. In the fallback link fails with EEXIST on a taken name, which keeps the same
  // promise.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::size_t longest_name(const std::filesystem::path& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 255;
}

// Enough for every name anyone keeps beside another; past it the folder is not a place to
// save in any more.
constexpr unsigned kMostCopies = 10000;

}  // namespace

std::optional<std::uint64_t> free_space(const std::filesystem::path& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // Widened before the product: 3,000,000 blocks of 4096 bytes are 12,288,000,000 bytes, more than
  // 32 bits hold.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<FileSource, std::string> FileSource::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_err(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return os_err(e);
  }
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
    // One call may return less than asked: if 65536 bytes are wanted and 40000 come, the next
    // round asks for 25536 at offset + 40000. pread leaves the descriptor's own position alone.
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
    // O_EXCL makes a name already in use fail with EEXIST, and the loop then draws another.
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

Result<std::filesystem::path, std::string> PartFile::commit_beside(const std::filesystem::path& dir,
                                                                    std::string_view name) {
  if (::fsync(fd_) != 0) return os_err(errno);
  const std::size_t most = longest_name(dir);
  for (unsigned copy = 0; copy < kMostCopies; ++copy) {
    auto target = dir / name_for_copy(name, copy, most);
    int e = rename_no_replace(path_, target);
    if (e == EEXIST) continue;
    if (e != 0) return os_err(e);
    ::close(fd_);
    // From here the destructor must neither close nor unlink: the path is about to name the
    // finished file, which stays even if flushing the folder fails.
    fd_ = -1;
    path_ = target;
    TRY_VOID(platform::sync_dir(dir));
    return target;
  }
  return os_err(EEXIST);
}

}  // namespace qv::rtc
