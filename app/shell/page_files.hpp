// The page files compiled into the program: a read-only table of Brotli-compressed files keyed
// by request path, and the script hashes that the content-security policy names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"

namespace qv::shell {

struct PageFileEntry {
  std::string_view key;                 // "/index.html"
  std::span<const std::uint8_t> stored;  // one Brotli stream
};

struct CspHash {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view value;  // "'sha256-...'"
};

class PageFiles {
 public:
  PageFiles(std::span<const PageFileEntry> entries, std::span<const CspHash> global_hashes)
      : entries_(entries), global_hashes_(global_hashes) {}

  // Nothing to set up: the table is program data.
  void prepare() const {}
  // Exact lookup, decompressed whole into a new buffer; nothing for an unknown key or a stream
  // that does not decompress.
  std::optional<Bytes> fetch(std::string_view key) const;
  // Every key with its stored (still compressed) bytes, in table order.
  std::span<const PageFileEntry> entries() const { return entries_; }
  // The hashes that apply to one HTML page: the global list (no page has a list of its own).
  std::vector<CspHash> hashes_for(std::string_view page_key) const;

 private:
  std::span<const PageFileEntry> entries_;
  std::span<const CspHash> global_hashes_;
};

// The three files of app/dist, made at build time.
PageFiles embedded_page_files();

// Decodes one whole Brotli stream; nothing when it is damaged, truncated or followed by more.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> stored);

}  // namespace qv::shell
