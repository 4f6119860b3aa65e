// A change of the open store's rows: its first failed write is what it answers, and a change
// made while a store was open reaches the saver however its writes went, since the ones that
// succeeded are in memory and must reach the disk.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/state/app.hpp"
#include "app/state/local_store.hpp"
#include "app/state/store_change.hpp"
#include "app/state/store_saver.hpp"
#include "app/store/rows.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::testing {
namespace {

class StoreChangeTest : public TempDataDir {};

TEST_F(StoreChangeTest, KeepsTheFirstFailureAndReachesTheSaver) {
  // A write is a contact row put in, or a failure with this text.
  using Write = std::optional<std::string>;
  struct Case {
    const char* name;
    bool store_open;
    std::vector<Write> writes;
    std::optional<std::string> failure;  // what the change answers
    bool saved;                          // a save was written for it
  };
  const std::vector<Case> cases = {
      {"no store", false, {}, std::string(kStoreNotOpen), false},
      {"rows written", true, {Write{}, Write{}}, std::nullopt, true},
      {"a failure among rows", true, {Write{}, "disk full", Write{}, "busy"}, "disk full", true},
      {"only a failure", true, {"disk full"}, "disk full", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    if (c.store_open) {
      ASSERT_TRUE(db::open_local_store(app, seed_of(1), "me", 77).ok());
    }
    StoreSaver saver(app);
    {
      StoreChange change(app, saver);
      ASSERT_EQ(change.open(), c.store_open);
      int row = 0;
      for (const Write& w : c.writes) {
        const bool kept =
            w ? change.keep(db::DbResult<void>(err(*w)))
              : change.keep(db::upsert_contact(change.db(), "ROW" + std::to_string(row++), "x"));
        EXPECT_EQ(kept, !w);
      }
      EXPECT_EQ(change.failed(), c.failure.has_value());
      auto result = change.result();
      ASSERT_EQ(result.ok(), !c.failure);
      if (c.failure) {
        EXPECT_EQ(result.error(), *c.failure);
      }
    }
    // A marked change is saved before the wait ends; one not marked makes no save (with no
    // store open, that save would have failed).
    EXPECT_TRUE(saver.wait_saved().ok());
    EXPECT_EQ(saver.saves_written(), c.saved ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qv::testing
