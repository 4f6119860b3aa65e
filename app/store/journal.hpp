// The change journal "store.journal" beside "store.db": the changes made since the image was
// written, one sealed record per save, so that a save costs what it changes and not the
// whole store. Its parts: the change recorder, the record, the replay and the file.
#pragma once

#include "app/store/change_recorder.hpp"
#include "app/store/journal_file.hpp"
#include "app/store/journal_record.hpp"
#include "app/store/journal_replay.hpp"

