#include "relay/account_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/encoding.hpp"
#include "relay/delivery.hpp"
#include "relay/handlers.hpp"

namespace qv::relay {
namespace {

RegisterPayload payload(const std::string& account, std::vector<OpkEntry> opks,
                        std::vector<DeviceEntry> devices, const std::string& tag) {
  RegisterPayload p;
  p.account_id = account;
  p.nickname_hash = "nick-" + tag;
  p.ik = "ik";
  p.ikdh = "ikdh-" + tag;
  p.spk = "spk-" + tag;
  p.spk_sig = "sig-" + tag;
  p.spk_epoch = tag == "1" ? 1 : 2;
  p.opk_batch = std::move(opks);
  p.devices = std::move(devices);
  return p;
}

// A second registration always adds its devices; it replaces keys and adds prekeys only when the
// caller lets it (an owner's connection), so a stranger's replay changes none of them.
TEST(MemoryAccountStore, SecondRegistrationMerges) {
  for (bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "keys replaced" : "devices only");
    MemoryAccountStore store;
    store.upsert_account(payload("A", {{1, "k1"}, {5, "k5"}}, {{"d1", "e1", "s"}}, "1"), false);
    auto first = store.get_account("A");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->store_enabled);
    EXPECT_EQ(first->spk, "spk-1");  // a new account takes everything
    ASSERT_TRUE(store.set_store_enabled("A", true));

    store.upsert_account(payload("A", {{5, "k5b"}, {6, "k6"}}, {{"d2", "e2", "s"}}, "2"), keys);
    auto r = store.get_account("A");
    ASSERT_TRUE(r);
    const std::string tag = keys ? "2" : "1";
    EXPECT_EQ(r->opks, keys ? (std::map<std::uint32_t, std::string>{{1, "k1"}, {5, "k5b"}, {6, "k6"}})
                            : (std::map<std::uint32_t, std::string>{{1, "k1"}, {5, "k5"}}));
    EXPECT_EQ(r->devices,
              (std::unordered_map<std::string, std::string>{{"d1", "e1"}, {"d2", "e2"}}));
    EXPECT_EQ(r->nickname_hash, "nick-" + tag);
    EXPECT_EQ(r->ikdh, "ikdh-" + tag);
    EXPECT_EQ(r->spk, "spk-" + tag);
    EXPECT_EQ(r->spk_sig, "sig-" + tag);
    EXPECT_EQ(r->spk_epoch, keys ? 2u : 1u);
    EXPECT_TRUE(r->store_enabled);
    EXPECT_EQ(store.account_of_device("d1"), (std::pair<std::string, std::string>{"A", "e1"}));
    EXPECT_EQ(store.account_of_device("d2"), (std::pair<std::string, std::string>{"A", "e2"}));
    EXPECT_EQ(store.device_ids("A").size(), 2u);
    EXPECT_TRUE(store.device_ids("B").empty());
  }
}

TEST(MemoryAccountStore, CopiesAndUnknowns) {
  MemoryAccountStore store;
  store.upsert_account(payload("A", {{3, "k3"}}, {{"d1", "e1", "s"}}, "1"), false);

  auto copy = store.get_account("A");
  copy->opks.clear();
  copy->devices.clear();
  EXPECT_EQ(store.get_account("A")->opks.size(), 1u);
  EXPECT_EQ(store.get_account("A")->devices.size(), 1u);

  EXPECT_FALSE(store.get_account("B"));
  EXPECT_FALSE(store.add_opks("B", {{1, "k"}}));
  EXPECT_FALSE(store.set_store_enabled("B", true));
  EXPECT_FALSE(store.account_of_device("nobody"));
  EXPECT_TRUE(store.add_opks("A", {}));
  store.remove_opk("A", 99);
  store.remove_opk("B", 3);
  EXPECT_EQ(store.get_account("A")->opks.size(), 1u);
  store.remove_opk("A", 3);
  EXPECT_TRUE(store.get_account("A")->opks.empty());
}

TEST(MemoryAccountStore, DeviceStaysWithFirstAccount) {
  MemoryAccountStore store;
  store.upsert_account(payload("A", {}, {{"d1", "e1", "s"}}, "1"), false);
  store.upsert_account(payload("B", {}, {{"d1", "e1", "s"}}, "1"), false);
  EXPECT_EQ(store.account_of_device("d1")->first, "A");
}

TEST(NodeTakeOpk, LowestIdFirst) {
  struct Case {
    std::vector<std::uint32_t> ids;
    std::optional<std::uint32_t> taken;
    std::uint64_t left;
  };
  const Case cases[] = {{{9, 2, 5}, 2, 2}, {{7}, 7, 0}, {{}, std::nullopt, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ids));
    AccountRecord record;
    record.ik = "ik";
    record.devices = {{"d1", "e1"}};
    for (auto id : c.ids) record.opks[id] = "k" + std::to_string(id);
    KeyPackageReply reply = node_take_opk(record, "A");
    EXPECT_EQ(reply.account_id, "A");
    EXPECT_EQ(reply.ik, "ik");
    EXPECT_EQ(reply.opk_left, c.left);
    EXPECT_EQ(record.opks.size(), c.left);
    EXPECT_FALSE(reply.opk_low);
    EXPECT_EQ(reply.devices, std::vector<std::string>{"d1"});
    ASSERT_EQ(reply.opk.has_value(), c.taken.has_value());
    if (c.taken) {
      EXPECT_EQ(reply.opk->id, *c.taken);
    }
  }
}

TEST(PruneNonces, WindowBoundary) {
  constexpr std::uint64_t now = 10'000'000;
  std::unordered_map<std::string, std::uint64_t> nonces{
      {"behind-at-edge", now - 300000},
      {"behind-past-edge", now - 300001},
      {"ahead-at-edge", now + 300000},
      {"ahead-past-edge", now + 300001},
      {"fresh", now},
  };
  prune_nonces(nonces, now);
  std::set<std::string> left;
  for (const auto& [n, at] : nonces) left.insert(n);
  EXPECT_EQ(left, (std::set<std::string>{"ahead-at-edge", "behind-at-edge", "fresh"}));
}

class PendingTable : public testing::Test {
 protected:
  // One shard: eviction order is then the order of tracking.
  static NodeConfig one_shard() {
    NodeConfig c;
    c.pending_shards = 1;
    return c;
  }
  NodeState state{make_node_identity(), std::make_unique<MemoryAccountStore>(), one_shard()};
  void track(const std::string& mid) { node_track_delivery(state, mid, PendingDelivery{}); }
};

TEST_F(PendingTable, EvictsOldestBeyondLimit) {
  for (std::size_t i = 0; i <= PENDING_MAX; ++i) track("m" + std::to_string(i));
  ASSERT_EQ(state.pending.size(), PENDING_MAX + 1);
  track("next");
  EXPECT_EQ(state.pending.size(), PENDING_MAX + 1);
  EXPECT_FALSE(state.pending.contains("m0"));
  EXPECT_TRUE(state.pending.contains("m1"));
  EXPECT_TRUE(state.pending.contains("next"));
}

TEST_F(PendingTable, PassesOverMidsAlreadyGone) {
  for (std::size_t i = 0; i <= PENDING_MAX; ++i) track("m" + std::to_string(i));
  state.pending.erase("m0");
  state.pending.erase("m1");
  track("a");
  track("b");  // back at 100000 records, nothing evicted so far
  EXPECT_TRUE(state.pending.contains("m2"));
  track("c");
  EXPECT_FALSE(state.pending.contains("m2"));
  EXPECT_TRUE(state.pending.contains("m3"));
  EXPECT_EQ(state.pending.size(), PENDING_MAX + 1);
}

TEST_F(PendingTable, RetrackingReplacesRecord) {
  track("m");
  PendingDelivery stored;
  stored.stored = true;
  node_track_delivery(state, "m", stored);
  EXPECT_EQ(state.pending.size(), 1u);
  EXPECT_TRUE(state.pending.find("m")->stored);
  EXPECT_EQ(state.pending.order_size(), 2u);
}

TEST_F(PendingTable, AcknowledgedMidsDoNotPileUp) {
  for (int i = 0; i < 50000; ++i) {
    track("m" + std::to_string(i));
    state.pending.erase("m" + std::to_string(i));
  }
  track("kept");
  EXPECT_LE(state.pending.order_size(), 2049u);
  EXPECT_TRUE(state.pending.contains("kept"));
}

TEST(NodeSign, SignatureVerifiesUnderNodeKey) {
  NodeState state{make_node_identity(), std::make_unique<MemoryAccountStore>(), {}};
  for (const std::string& message :
       {std::string(), std::string("destroy:m:1"), std::string(1000, 'x')}) {
    std::string sig = node_sign(state, crypto::view_of(message));
    EXPECT_EQ(sig.size(), 88u);
    EXPECT_TRUE(sig.ends_with("=="));
    auto bytes = base64_decode(sig);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 64u);
    Sig64 raw;
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    EXPECT_TRUE(crypto::ed25519_verify(state.identity.signing_key.public_key,
                                       crypto::view_of(message), raw));
  }
  EXPECT_EQ(state.identity.node_fp, node_fingerprint(state.identity.signing_key.public_key));
}

}  // namespace
}  // namespace qv::relay
