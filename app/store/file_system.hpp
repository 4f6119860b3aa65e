// The file-system calls that saving a store makes. The base class makes them for real; a test
// puts in one of its own that fails, or stops the process, at the call it chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "core/result.hpp"

namespace qv::db {

struct FileSystem {
  using Done = Result<void, std::string>;
  virtual ~FileSystem() = default;
  // The whole file at `path` written as `data` and flushed.
  virtual Done write_file_synced(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> data);
  virtual Done rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual Done sync_dir(const std::filesystem::path& dir);
  // An open descriptor for writing; `create` makes the file (empty) if needed.
  virtual Result<int, std::string> open_for_writing(const std::filesystem::path& path, bool create);
  virtual Done write_at(int fd, std::span<const std::uint8_t> data, std::uint64_t at);
  virtual Done sync(int fd);       // data and size
  virtual Done sync_data(int fd);  // data
  virtual Done truncate(int fd, std::uint64_t size);
};

// The file system saves use now: the real one unless one was put in.
std::shared_ptr<FileSystem> file_system();
// Puts in `files` for every later call; nullptr goes back to the real one.
void use_file_system(std::shared_ptr<FileSystem> files);

}  // namespace qv::db
