// unlock_local through the dispatcher, of an identity whose store holds 10,000 messages,
// beside its bare parts measured alone: the password derivation (opening the identity file)
// and open_local_store on an empty state.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/backend/headless.hpp"
#include "app/commands/identity_commands.hpp"
#include "app/platform/files.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "core/identity/identity_file.hpp"

#include "bench/timing.hpp"

namespace {

namespace fs = std::filesystem;
using qv::bench::Clock;
using namespace qv;

constexpr std::size_t kMessages = 10000;
// An odd number of rounds gives the median a true middle sample: index 7 / 2 = 3, the fourth
// smallest.
constexpr int kRounds = 7;
const char* const kPassword = "bench-password";

using qv::bench::check;
using qv::bench::ms_since;

// Takes its own copy, so that sorting leaves the caller's samples in the order they were taken.
// The vector must not be empty; an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The data folder: "local.identity" and a store with one contact and kMessages messages.
std::string prepare(const fs::path& dir, const Key32& seed) {
  std::string file = seal_identity_file(seed, "bench", 1, kPassword).value();
  check(platform::create_dirs(dir).ok(), "data folder");
  check(platform::write_file_synced(dir / kLocalIdentityFile, to_bytes(file)).ok(), "identity");
  App app;
  // Fills app.db and app.unlocked_identity, which the next lines dereference, so it has to succeed
  // first.
  check(db::open_local_store(app, dir, seed, "bench", 1).ok(), "first unlock");
  db::Db& store = *app.db.value;
  const auto key = app.unlocked_identity.value->db_key.copy();
  check(db::upsert_contact(store, "AAAA-AAAA", "peer").ok(), "contact");
  // One transaction holds all the inserts, so that they are committed once and not row by row.
  check(store.connection.exec("BEGIN").ok(), "begin");
  const std::string body(200, 'x');
  for (std::size_t i = 0; i < kMessages; ++i) {
    auto st = store.connection
                  .prepare(
                      "INSERT INTO messages(account_id, dir, mid, body_enc, state, ts) "
                      "VALUES('AAAA-AAAA','out',?1,?2,'sent',?3)")
                  .value();
    auto sealed = db::seal_bytes(key.span(), to_bytes(body)).value();
    // Ids run from m0 to m9999 and the index is also the timestamp. The && chain stops at the
    // first bind that fails, and the row is then not run.
    check(st.bind_text(1, "m" + std::to_string(i)).ok() && st.bind_blob(2, sealed).ok() &&
              st.bind_int64(3, static_cast<std::int64_t>(i)).ok() && st.run().ok(),
          "insert");
  }
  check(store.connection.exec("COMMIT").ok(), "commit");
  check(db::persist_store(store).ok(), "save");
  return file;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qv-bench-unlock-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so tmpl must be a writable array.
  if (!mkdtemp(tmpl)) return 1;
  const fs::path dir = fs::path(tmpl) / "quorvel";
  Key32 seed;
  seed.fill(7);
  const std::string file = prepare(dir, seed);
  std::printf("store.db: %.2f MB, %zu messages\n",
              static_cast<double>(fs::file_size(dir / "store.db")) / 1e6, kMessages);

  std::vector<double> whole, derive, open;
  for (int i = 0; i < kRounds; ++i) {
    {
      // Built before the clock starts, so that its construction is not counted; the check likewise
      // comes after the sample is taken.
      Headless back(dir);
      auto t0 = Clock::now();
      Answer a = back.invoke("unlock_local", json::Value::object({{"password", kPassword}}));
      whole.push_back(ms_since(t0));
      check(a.ok(), "unlock_local");
    }
    {
      auto t0 = Clock::now();
      auto opened = open_identity_file(file, kPassword);
      derive.push_back(ms_since(t0));
      check(opened.ok(), "open identity file");
    }
    {
      App app;
      auto t0 = Clock::now();
      auto r = db::open_local_store(app, dir, seed, "bench", 1);
      open.push_back(ms_since(t0));
      check(r.ok(), "open_local_store");
    }
  }
  // Each part has its own median, so d + o is a sum of medians. With w = 105, d = 80 and o = 20
  // the ratio is 105 / 100 = 1.05, within the aim.
  const double w = median(whole), d = median(derive), o = median(open);
  std::printf("%16s %12s %18s %12s %8s\n", "unlock_local ms", "derive ms", "open_local_store ms",
              "bare ms", "ratio");
  std::printf("%16.1f %12.1f %18.1f %12.1f %8.3f   (aim: ratio <= 1.1)\n", w, d, o, d + o,
              w / (d + o));
  fs::remove_all(tmpl);
  return 0;
}
