// Disk ends of a transfer: the sending side reads its file chunk by chunk, the receiving side
// writes into a temporary file that takes its final name only once the transfer has checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::rtc {

class FileSource {
 public:
  // Opens the file for reading; its size is taken now. Errors are the system's texts.
  static Result<FileSource, std::string> open(const std::filesystem::path& path);
  FileSource(FileSource&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  FileSource& operator=(FileSource&&) = delete;
  ~FileSource();

  std::uint64_t size() const { return size_; }
  // Exactly `len` bytes at `offset`; a file that shrank meanwhile is an error.
  Result<Bytes, std::string> read_at(std::uint64_t offset, std::size_t len) const;

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Bytes free for an unprivileged writer on the file system that holds `dir`; none when the
// file system does not say.
std::optional<std::uint64_t> free_space(const std::filesystem::path& dir);

class PartFile {
 public:
  // A new, uniquely named hidden file in `dir`.
  static Result<PartFile, std::string> create(const std::filesystem::path& dir);
  PartFile(PartFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  PartFile& operator=(PartFile&&) = delete;
  // Removes the file unless it was committed.
  ~PartFile();

  Result<void, std::string> append(std::span<const std::uint8_t> data);
  // Flushes the bytes, then gives the file the name `name` in `dir`, or, when a file of that
  // name is there already, the first free one of "name (1).ext", "name (2).ext" ...; a name
  // longer than the file system allows is shortened first. Flushes the folder and returns the
  // path the file now has. Nothing that was there is replaced.
  Result<std::filesystem::path, std::string> commit_beside(const std::filesystem::path& dir,
                                                           std::string_view name);
  const std::filesystem::path& path() const { return path_; }

 private:
  PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace qv::rtc
