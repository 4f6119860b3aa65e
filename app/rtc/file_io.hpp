// Disk ends of a transfer: the sending side reads its file chunk by chunk, the receiving side
// writes into a temporary file that takes its final name only once the transfer has checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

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

class PartFile {
 public:
  // A new, uniquely named hidden file in `dir`.
  static Result<PartFile, std::string> create(const std::filesystem::path& dir);
  PartFile(PartFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  PartFile& operator=(PartFile&&) = delete;
  // Removes the file unless it was committed.
  ~PartFile();

  Result<void, std::string> append(std::span<const std::uint8_t> data);
  // Flushes the bytes, then gives the file the name `target` (replacing a file there) and
  // flushes the folder.
  Result<void, std::string> commit(const std::filesystem::path& target);
  const std::filesystem::path& path() const { return path_; }

 private:
  PartFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

}  // namespace qv::rtc
