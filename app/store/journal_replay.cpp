#include "app/store/journal_replay.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/platform/files.hpp"
#include "app/store/change_recorder.hpp"
#include "core/crypto/secret.hpp"

namespace qv::db {

namespace {

// A replayed change that meets anything but the state it was recorded against is not ours
// to reconcile: the replay stops there.
int abort_on_conflict(void*, int, sqlite3_changeset_iter*) {
  return SQLITE_CHANGESET_ABORT;
}

}  // namespace

JournalResult<Replay> replay_journal(sqlite::Connection& connection,
                                     const std::filesystem::path& path, const ImageId& image,
                                     KeyView key) {
  Replay out;
  if (!TRY(platform::path_exists(path))) return out;
  const Bytes file = TRY(platform::read_file(path));
  out.file_size = file.size();
  const Bytes header = journal_header(image);
  if (file.size() < header.size() || std::memcmp(file.data(), header.data(), header.size()) != 0)
    return out;  // written for an earlier image: that image holds all of it

  auto zeros_from = [&](std::size_t from) {
    return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(std::min(from, file.size())),
                       file.end(), [](std::uint8_t b) { return b == 0; });
  };

  // First every record that opens, in place, with changes that read; their patchsets one
  // after the other make one patchset, applied at once.
  struct Piece {
    std::size_t patch_at, patch_len;        // in `patches`
    std::size_t counters_at, counters_len;  // in `counters`
    std::size_t file_end;                   // where the record ends in the file
  };
  std::vector<Piece> pieces;
  Bytes patches, counters;
  patches.reserve(file.size());
  const char* bad = nullptr;
  std::size_t at = header.size();
  out.end = ReplayEnd::clean;
  while (at < file.size()) {
    const std::size_t rest = file.size() - at;
    const std::size_t len = rest < 4 ? 0 : get_u32(file.data() + at);
    if (len == 0) {
      if (!zeros_from(at)) out.end = ReplayEnd::cut;
      break;
    }
    if (len > rest - 4) {
      out.end = ReplayEnd::cut;
      break;
    }
    auto plain = open_sealed(key, std::span(file.data() + at + 4, len));
    if (!plain) {
      if (zeros_from(at + 4 + len))
        out.end = ReplayEnd::cut;
      else
        bad = "无法解密";
      break;
    }
    const bool placed = plain->size() >= image.size() + kRecordPlace &&
                        std::memcmp(plain->data(), image.data(), image.size()) == 0 &&
                        get_u64(plain->data() + image.size()) == pieces.size();
    const std::span<const std::uint8_t> changes =
        placed ? std::span<const std::uint8_t>(*plain).subspan(image.size() + kRecordPlace)
               : std::span<const std::uint8_t>();
    const std::size_t n = changes.size() >= 4 ? get_u32(changes.data()) : 0;
    if (!placed) {
      bad = "不属于此处";
    } else if (changes.size() < 4 || n > changes.size() - 4 ||
               !counters_read(changes.subspan(4 + n))) {
      bad = "无法应用";
    } else {
      pieces.push_back({patches.size(), n, counters.size(), changes.size() - 4 - n, at + 4 + len});
      patches.insert(patches.end(), changes.begin() + 4, changes.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      counters.insert(counters.end(), changes.begin() + 4 + static_cast<std::ptrdiff_t>(n), changes.end());
    }
    wipe(*plain);
    if (bad) break;
    at += 4 + len;
  }

  auto apply = [&](std::span<std::uint8_t> patch) {
    return patch.empty() ||
           (patch.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
            sqlite3changeset_apply(connection.get(), static_cast<int>(patch.size()), patch.data(),
                                   nullptr, abort_on_conflict, nullptr) == SQLITE_OK);
  };
  auto counters_of = [&](const Piece& p) {
    return std::span<const std::uint8_t>(counters).subspan(p.counters_at, p.counters_len);
  };
  // One transaction, so that the records do not each pay for a commit.
  TRY_VOID(connection.exec("BEGIN"));
  bool together = pieces.empty() || (apply(patches) && apply_counters(connection.get(), counters_of(pieces.back())));
  if (together) {
    out.applied = pieces.size();
  } else {
    // One of them does not apply: record by record, to stop right before it.
    (void)connection.exec("ROLLBACK");
    TRY_VOID(connection.exec("BEGIN"));
    for (const Piece& p : pieces) {
      if (!apply(std::span(patches).subspan(p.patch_at, p.patch_len)) ||
          !apply_counters(connection.get(), counters_of(p))) {
        bad = "无法应用";
        break;
      }
      ++out.applied;
    }
  }
  wipe(patches);
  wipe(counters);
  out.end_at = out.applied ? pieces[out.applied - 1].file_end : header.size();
  if (auto committed = connection.exec("COMMIT"); !committed) {
    (void)connection.exec("ROLLBACK");
    return err("变更日志重放失败：" + committed.error());
  }
  if (bad) {
    out.end = ReplayEnd::bad;
    out.bad = bad;
  }
  return out;
}

}  // namespace qv::db
