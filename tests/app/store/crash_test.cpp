#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include "app/store/rows.hpp"
#include "app/store/store.hpp"
#include "tests/app/store/store_fixture.hpp"

namespace qv::db {
namespace {

using qv::testing::seed_of;

// With the number of messages in the store before the changes.
class StoreCrash : public qv::testing::TempDataDir,
                   public ::testing::WithParamInterface<std::size_t> {
 protected:
  void killed_while_saving(bool as_saver);
};

// A child saves change after change until it is killed at a random moment; every time,
// the store must still open and hold an unbroken run of the messages saved so far. Saved as
// persist_store does (a compaction done before the save returns), or as the saver does
// (compactions written in the background while saves go on).
void StoreCrash::killed_while_saving(bool as_saver) {
  std::filesystem::create_directories(data_dir());
  const auto path = file("store.db");
  auto key = derive_db_key(seed_of(1));
  if (GetParam() > 0) {
    auto db = open_store_file(path, key.span());
    ASSERT_TRUE(db.ok());
    qv::testing::prefill_messages(*db, "P", GetParam(), key.span());
  }
  std::mt19937 rng(12345);
  std::size_t last_count = 0;

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    qv::testing::Child child([&] {
      close(ready[0]);
      auto db = open_store_file(path, key.span());
      if (!db) return 2;
      std::size_t n = load_messages(*db, "A", key.span()).value().size();
      for (bool told = false;; ++n) {
        std::string id = "m" + std::to_string(n);
        if (!insert_message(*db, {id, "out", id, "sent", n}, "A", key.span())) return 3;
        if (as_saver) {
          auto taken = take_image(*db);
          if (!taken || !write_image(std::move(*taken))) return 4;
        } else if (!persist_store(*db)) {
          return 4;
        }
        if (!told) told = ::write(ready[1], "x", 1) == 1;
      }
    });
    close(ready[1]);
    ASSERT_TRUE(child.started());
    char byte;
    const bool saving = ::read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    ASSERT_TRUE(saving) << "child ended with " << child.wait();
    usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    child.kill();
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;

    auto db = open_store_file(path, key.span());
    ASSERT_TRUE(db.ok()) << db.error();
    auto rows = load_messages(*db, "A", key.span()).value();
    ASSERT_GT(rows.size(), last_count);
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i].body, "m" + std::to_string(i));
    last_count = rows.size();
  }
}

TEST_P(StoreCrash, KilledWhileSavingLeavesAWholeStore) { killed_while_saving(false); }
TEST_P(StoreCrash, KilledWhileSavingAsTheSaverDoesLeavesAWholeStore) {
  killed_while_saving(true);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreCrash, ::testing::Values(0, 100000));

}  // namespace
}  // namespace qv::db
