// Whole-file operations of the data folder, with the operating system's error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::platform {

template <class T>
using OsResult = Result<T, std::string>;

// "{description} (os error N)", the description being the system's text for errno N.
std::string os_error_text(int code);

// False only when the path does not exist; any other failure to query it is an error, so
// that a passing fault is never taken for a missing file.
OsResult<bool> path_exists(const std::filesystem::path& path);

// Creates the folder with any missing parents.
OsResult<void> create_dirs(const std::filesystem::path& dir);

OsResult<Bytes> read_file(const std::filesystem::path& path);

// Creates or truncates the file, readable by its owner only, writes all of `data` and flushes
// it to the disk.
OsResult<void> write_file_synced(const std::filesystem::path& path,
                                 std::span<const std::uint8_t> data);

// Puts `data` at `path` whole or not at all: written and flushed under a temporary name in the
// same folder (owner only), renamed over `path`, the folder flushed. A failure removes the
// temporary file and leaves what was at `path`.
OsResult<void> write_file_replacing(const std::filesystem::path& path,
                                    std::span<const std::uint8_t> data);

// Flushes the folder's entries (a new name, a rename) to the disk.
OsResult<void> sync_dir(const std::filesystem::path& dir);

// Renames `from` over `to`, replacing it. The folder is not flushed.
OsResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qv::platform
