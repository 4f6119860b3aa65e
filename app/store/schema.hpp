// The store's tables (contacts, messages, kv, handled_frames, accepted_headers) and the reads
// that opening a store needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/sqlite.hpp"
#include "core/bytes.hpp"
#include "core/result.hpp"

namespace qv::db {

struct ContactRow {
  std::string account_id;
  std::string nickname;
  std::string device_id;
  std::string peer_nickname;
  bool operator==(const ContactRow&) const = default;
};

// Creates the tables and the index where missing and adds `peer_nickname` to an older
// contacts table. Fails with SQLite's text.
Result<void, std::string> create_schema(sqlite::Connection& conn);

// Moves the bounded lists that older stores kept in kv rows, one item a line ("handled_mids",
// and "accepted_initials" as "ik:ek"), into their tables and removes the rows; true when
// there was anything to move.
Result<bool, std::string> move_kv_lists(sqlite::Connection& conn);

// Moves an older store's handled mids (a table of mids that named no account, read together
// with the stored incoming messages) into handled_frames and drops that table; true when there
// was one. Once the journal was replayed: its records may name the older table.
Result<bool, std::string> move_handled_mids(sqlite::Connection& conn);

// All contacts, oldest first. Fails only with "prepare contacts" or "query contacts".
Result<std::vector<ContactRow>, std::string> list_contacts_rows(sqlite::Connection& conn);

// The BLOB stored under `key`; nothing when absent, not a BLOB, or on any failure.
std::optional<Bytes> kv_get(sqlite::Connection& conn, std::string_view key);

}  // namespace qv::db
