// The change journal "store.journal" beside "store.db": the changes made since the image was
// written, one sealed record per save, so that a save costs what it changes and not the
// whole store. Its parts: the change recorder, the record, the replay and the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/store/change_recorder.hpp"
#include "app/store/journal_file.hpp"
#include "app/store/journal_record.hpp"
#include "app/store/journal_replay.hpp"

namespace qv::db {

// The steps of a save at which a test can make the save fail, or the process stop.
enum class SaveStep : std::uint8_t {
  append,           // before a record is written
  image_written,    // "db.tmp" written and flushed
  image_renamed,    // "db.tmp" renamed over "store.db", folder flushed
  journal_written,  // the new journal written under its temporary name
  journal_renamed,  // the new journal renamed into place, folder flushed
};
// Returns the error text to fail the step with, or nothing to go on.
using SaveFault = std::function<std::optional<std::string>(SaveStep)>;
// For tests: every later save asks `fault` at each step; an empty function ends that.
void set_save_fault(SaveFault fault);
JournalResult<void> check_save_step(SaveStep step);

}  // namespace qv::db
