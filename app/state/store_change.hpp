// The one way rows of the open store are written: a change taken under the `db` lock that
// marks itself for the saver once, when it ends, so that no write can leave the saver unaware
// of it. A failed write fails the whole change, and the caller reads that from the handle.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/state/app.hpp"
#include "app/state/store_saver.hpp"
#include "app/store/store.hpp"

namespace qv {

class StoreChange {
 public:
  // Holds the `db` lock until the handle ends.
  StoreChange(App& app, StoreSaver& saver);
  // Marks the change when a store was open (a change with no row written saves nothing).
  ~StoreChange();
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;

  // Whether a store is open; db() may only be used then.
  bool open() const { return db_ != nullptr; }
  db::Db& db() { return *db_; }

  // Keeps the first failed write; true when `r` succeeded.
  template <class T>
  bool keep(const db::DbResult<T>& r) {
    if (!r && !error_) error_ = r.error();
    return r.ok();
  }
  bool failed() const { return !open() || error_.has_value(); }
  // Ok, the first failed write's text, or kStoreNotOpen without a store.
  db::DbResult<void> result() const;

 private:
  std::unique_lock<RankedMutex> lock_;
  db::Db* db_ = nullptr;
  StoreSaver& saver_;
  std::optional<std::string> error_;
};

}  // namespace qv
