// What travels on a file transfer's data channel: "ready" both ways, the "fmeta" header, the
// file's bytes in binary chunks and the "fdone" completion; and the file names at both ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::rtc {

inline constexpr std::size_t FILE_CHUNK_SIZE = 16384;
inline constexpr std::string_view kReady = "ready";

struct FileHeader {
  std::string t;
  std::string mid;
  std::string name;
  std::uint64_t size = 0;
};

// Compact JSON with the four members in their declared order.
std::string serialize_file_header(const FileHeader& h);
// A text message as a header: a JSON object with all four members; others are passed over.
std::optional<FileHeader> parse_file_header(std::string_view text);

FileHeader file_meta(std::string mid, std::string name, std::uint64_t size);
// The completion is the same for every transfer.
FileHeader file_done();

// The peer's "ready": the word anywhere in one message, text or binary, case-sensitive.
bool is_peer_ready(std::span<const std::uint8_t> message);

// The lengths of the binary messages that carry a file of `size` bytes.
std::vector<std::size_t> chunk_lengths(std::uint64_t size);

// Every character that is neither alphanumeric (Unicode Alphabetic, or a number of category Nd,
// Nl or No) nor "-", "." or "_" becomes one "_". Invalid UTF-8 sequences count as U+FFFD.
std::string sanitize_file_name(std::string_view name);

// The name under which the `copy`th file called `name` is kept beside the others: `name` itself
// for copy 0, then " (1)", " (2)" ... before the extension. The stem is cut, at the start of a
// UTF-8 character, so that the whole fits in `max_bytes` with its extension.
std::string name_for_copy(std::string_view name, unsigned copy, std::size_t max_bytes);

// The last component of a path, "/" and "\" both separating, trailing separators passed over;
// invalid UTF-8 becomes U+FFFD; ".." or no component at all gives "file".
std::string file_name_from_path(std::string_view path);


}  // namespace qv::rtc
