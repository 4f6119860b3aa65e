// Replay of the change journal into the store's connection at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "app/store/journal_record.hpp"
#include "app/store/seal.hpp"
#include "app/store/sqlite.hpp"

namespace qv::db {

// How the replay of a journal ended.
enum class ReplayEnd : std::uint8_t {
  none,   // no journal, or one that extends another image: nothing replayed
  clean,  // every record applied
  cut,    // the last record is cut short, as a crash while appending leaves it
  bad,    // a record did not open or did not apply; those after it were not replayed
};
struct Replay {
  ReplayEnd end = ReplayEnd::none;
  std::size_t applied = 0;      // records applied
  std::uint64_t end_at = 0;     // where the records applied end
  std::uint64_t file_size = 0;  // bytes of the journal file
  const char* bad = nullptr;    // for `bad`: what was wrong with the first record not replayed
};

// Applies the records of the journal at `path` that extends image `image` to `connection`,
// in order, until the first one that is cut short, does not open or does not apply. A record that does not open with nothing
// but zeros after it is the one a crash cut short while it was written. Fails only when the
// file cannot be read.
JournalResult<Replay> replay_journal(sqlite::Connection& connection,
                                     const std::filesystem::path& path, const ImageId& image,
                                     KeyView key);

}  // namespace qv::db
