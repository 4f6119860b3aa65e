#include "app/state/store_change.hpp"

namespace qv {

StoreChange::StoreChange(App& app, StoreSaver& saver) : lock_(app.db.mutex), saver_(saver) {
  if (app.db.value) db_ = &*app.db.value;
}

StoreChange::~StoreChange() {
  if (db_) saver_.changed();
}

db::DbResult<void> StoreChange::result() const {
  if (!open()) return err(std::string(kStoreNotOpen));
  if (error_) return err(*error_);
  return {};
}

}  // namespace qv
