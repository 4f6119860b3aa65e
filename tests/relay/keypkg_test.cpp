#include <gtest/gtest.h>

#include <numeric>

#include "tests/relay/node_helpers.hpp"

namespace qv::relay::test {
namespace {

std::vector<std::uint32_t> ids_from(std::uint32_t first, std::size_t count) {
  std::vector<std::uint32_t> ids(count);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

Frame get_frame(json::Value payload) {
  return frame_with_payload(new_frame(FrameKind::KeypkgGet), std::move(payload));
}

std::size_t low_notices(const std::vector<Frame>& frames, const std::string& account_id) {
  std::size_t n = 0;
  for (const Frame& f : frames) {
    if (f.kind == FrameKind::PresencePub && f.payload &&
        f.payload->get_string("account_id") == account_id &&
        f.payload->get_bool("opk_low") == true) {
      ++n;
    }
  }
  return n;
}

TEST(KeyPackages, HandsOutLowestPrekeyOnceAndWarnsBelowTwenty) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> stock;
    std::optional<std::uint32_t> first_id;
    std::uint64_t left;
    bool low;
  } cases[] = {
      {"25 prekeys from id 7", ids_from(7, 25), 7, 24, false},
      {"exactly 20", ids_from(1, 20), 1, 19, true},
      {"none left", {}, std::nullopt, 0, true},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedNode n;
    Account owner(seed++, 2, c.stock);
    Account other(seed++);
    n.register_account(owner);
    n.register_account(other);
    auto own0 = n.login(owner, 0);
    auto own1 = n.login(owner, 1);
    auto own1_again = n.login(owner, 1);
    auto stranger = n.login(other);
    auto asker = n.connect();  // no authentication needed

    Frame get = get_frame(keypkg_get_payload(owner.id()));
    auto reply = asker->request(get);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->kind, FrameKind::KeypkgGet);
    const json::Value& p = *reply->payload;
    EXPECT_EQ(p.get_string("ref_mid"), get.mid);
    EXPECT_EQ(p.get_u64("opk_left"), c.left);
    EXPECT_EQ(p.get_bool("opk_low"), c.low);
    const json::Value* opk = p.find("opk");
    EXPECT_EQ(opk ? opk->get_u64("id") : std::nullopt, c.first_id);

    for (TestClient* cl : {own0.get(), own1.get(), own1_again.get()}) {
      EXPECT_EQ(low_notices(drain(*cl), owner.id()), c.low ? 1u : 0u);
    }
    EXPECT_TRUE(drain(*stranger).empty());
    EXPECT_TRUE(drain(*asker).empty());

    // Handed out once: the next request gets the next id.
    auto next = asker->request(get_frame(keypkg_get_payload(owner.id())));
    ASSERT_TRUE(next);
    const json::Value* next_opk = next->payload->find("opk");
    if (c.first_id) {
      ASSERT_TRUE(next_opk);
      EXPECT_EQ(next_opk->get_u64("id"), *c.first_id + 1);
    } else {
      EXPECT_FALSE(next_opk);
    }
  }
}

std::vector<OpkEntry> batch(std::size_t count, std::uint32_t first_id = 100) {
  std::vector<OpkEntry> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({first_id + static_cast<std::uint32_t>(i),
                   b64(key_from_byte(0x50, static_cast<std::uint8_t>(i)))});
  }
  return out;
}

TEST(KeyPackages, Refusals) {
  ClockedNode n;
  Account owner(1, 1, {1, 2});
  n.register_account(owner);
  auto anonymous = n.connect();
  auto authed = n.login(owner);
  auto short_fifth = batch(5);
  short_fifth[4].key = b64(Bytes(31, 7));
  struct Case {
    const char* name;
    TestClient* client;
    Frame frame;
    const char* code;
    const char* msg;
  } cases[] = {
      {"get without payload", anonymous.get(), new_frame(FrameKind::KeypkgGet), "E_AUTH",
       "missing account_id"},
      {"get with a number", anonymous.get(), get_frame(json::Value::object({{"account_id", 5}})),
       "E_AUTH", "missing account_id"},
      {"get unknown", anonymous.get(), get_frame(keypkg_get_payload("AAAA-AAAA")), "E_NOUSER",
       "unknown account"},
      {"put unauthenticated", anonymous.get(),
       frame_with_payload(new_frame(FrameKind::KeypkgPut), keypkg_put_payload(batch(1))), "E_AUTH",
       "auth required"},
      {"put without list", authed.get(),
       frame_with_payload(new_frame(FrameKind::KeypkgPut),
                          json::Value::object({{"opk_batch", "x"}})),
       "E_AUTH", "bad keypkg.put payload"},
      {"put 0", authed.get(),
       frame_with_payload(new_frame(FrameKind::KeypkgPut), keypkg_put_payload(batch(0))), "E_AUTH",
       "opk batch size out of range"},
      {"put 101", authed.get(),
       frame_with_payload(new_frame(FrameKind::KeypkgPut), keypkg_put_payload(batch(101))),
       "E_AUTH", "opk batch size out of range"},
      {"put with a 31-byte fifth key", authed.get(),
       frame_with_payload(new_frame(FrameKind::KeypkgPut), keypkg_put_payload(short_fifth)),
       "E_AUTH", "invalid opk key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = error_of(c.client->request(c.frame));
    ASSERT_TRUE(e);
    EXPECT_EQ(error_code_name(e->code), c.code);
    EXPECT_EQ(e->msg, c.msg);
    EXPECT_EQ(e->ref_mid, c.frame.mid);
  }
  std::lock_guard lock(n.state().accounts_mutex);
  EXPECT_EQ(n.state().accounts->get_account(owner.id())->opks.size(), 2u) << "nothing stored";
}

TEST(KeyPackages, PutAddsToTheDevicesAccount) {
  struct Case {
    const char* name;
    std::vector<OpkEntry> entries;
    std::size_t stock_after;
  } cases[] = {
      {"one", batch(1), 3},
      {"a hundred", batch(100), 102},
      {"an id already held replaces its key", batch(1, 2), 2},
  };
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedNode n;
    Account owner(seed++, 1, {1, 2});
    n.register_account(owner);
    auto authed = n.login(owner);
    Frame put = frame_with_payload(new_frame(FrameKind::KeypkgPut), keypkg_put_payload(c.entries));
    EXPECT_TRUE(is_delivered_ack(authed->request(put), put.mid));
    std::lock_guard lock(n.state().accounts_mutex);
    auto record = n.state().accounts->get_account(owner.id());
    EXPECT_EQ(record->opks.size(), c.stock_after);
    EXPECT_EQ(record->opks.at(c.entries.back().id), c.entries.back().key);
  }
}

}  // namespace
}  // namespace qv::relay::test
