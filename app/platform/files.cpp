/*
 * Wraps POSIX file calls so that a failure comes back as the system's text. The two writers share
 * write_and_close, which reports success only after fsync and close have both succeeded.
 * write_file_synced overwrites in place, so a failure midway can leave a partial file;
 * write_file_replacing goes through a temporary file, rename_replace and sync_dir, so someone
 * opening the path gets the old content or the new, not a mix.
 */
#include "app/platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"

namespace qv::platform {

namespace {

Err<std::string> os_err(int code) {
  return err(os_error_text(code));
}

// Closes a descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string os_error_text(int code) {
  return std::error_code(code, std::generic_category()).message() + " (os error " +
         std::to_string(code) + ")";
}

OsResult<bool> path_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return os_err(errno);
}

OsResult<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_err(ec.value());
  return {};
}

OsResult<Bytes> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return os_err(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return os_err(errno);
  Bytes out;
  // The size is only a hint for the allocation; the loop reads on until end of file, so bytes
  // added meanwhile are read too.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

namespace {

// Writes all of `data`, flushes it to the disk and closes the descriptor.
OsResult<void> write_and_close(Fd& f, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return os_err(errno);
  int fd = f.fd;
  // Given up before close, so that Fd's destructor cannot close the same number a second time,
  // even when close reports an error.
  f.fd = -1;
  if (::close(fd) != 0) return os_err(errno);
  return {};
}

}  // namespace

OsResult<void> write_file_synced(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return os_err(errno);
  // A file that was there keeps its mode through O_TRUNC.
  if (::fchmod(f.fd, 0600) != 0) return os_err(errno);
  return write_and_close(f, data);
}

OsResult<void> write_file_replacing(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> data) {
  const auto dir = path.parent_path();
  std::filesystem::path tmp;
  Fd f{-1};
  for (;;) {
    tmp = dir / ("." + path.filename().string() + "-" + hex_encode(crypto::random_array<6>()) + ".tmp");
    // O_EXCL makes the call fail with EEXIST instead of opening a file that is already there; the
    // loop then draws another name.
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd >= 0) break;
    if (errno != EEXIST) return os_err(errno);
  }
  auto written = write_and_close(f, data);
  if (written) written = rename_replace(tmp, path);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // The new content already stands at path here, so an error from this step does not mean that the
  // old file is still there.
  return sync_dir(dir);
}

OsResult<void> sync_dir(const std::filesystem::path& dir) {
  // A bare file name such as "a.txt" has an empty parent path, which stands for the current
  // folder.
  Fd f{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return os_err(errno);
  if (::fsync(f.fd) != 0) return os_err(errno);
  return {};
}

OsResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return os_err(errno);
  return {};
}

}  // namespace qv::platform
