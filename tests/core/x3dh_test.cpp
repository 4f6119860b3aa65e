/*
 * Checks the key agreement that starts a session, from reading a node's JSON bundle to both sides
 * holding matching sessions. Bundles are built from fixed identities, turned into replies or
 * altered in one place, and passed to the parser or to initiate_session. The initiator's first
 * sealed envelope then goes to accept_session, and opening it shows whether both sides derived the
 * same keys. Refusals are compared by their exact display text, so rewording an error breaks these
 * tests. A separate table covers which 32-byte strings decode as Ed25519 points.
 */
#include "core/session/x3dh.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.hpp"
#include "session_peers.hpp"

namespace qv {
namespace {

using testing::bundle_of;
using testing::identity_of;
using testing::open;
using testing::seal;

// GoogleTest builds a new fixture for each test, so no test sees another's changes to these
// identities.
class X3dhTest : public ::testing::Test {
 protected:
  Identity alice = identity_of(0xA1);
  Identity bob = identity_of(0xB2);
};

// Turns a bundle into the JSON reply that the parser reads, with keys and signature in base64, so
// that parsing it must give back an equal bundle.
json::Value reply_of(const PrekeyBundle& b) {
  json::Value v = json::Value::object({
      {"account_id", "ABCD-EFGH"},
      {"ik", base64_encode(b.ik)},
      {"ikdh", base64_encode(b.ikdh)},
      {"spk_epoch", b.spk_epoch},
      {"spk", base64_encode(b.spk)},
      {"spk_sig", base64_encode(b.spk_sig)},
      {"opk_left", 3},
      {"opk_low", true},
  });
  // The field is left out when there is no key. A bundle with opk set must have opk_id set too,
  // since both are dereferenced here.
  if (b.opk) v.set("opk", json::Value::object({{"id", *b.opk_id}, {"key", base64_encode(*b.opk)}}));
  return v;
}

TEST_F(X3dhTest, ReadsBundleFromReply) {
  const PrekeyBundle with_opk = bundle_of(bob, 3, 7);
  const PrekeyBundle without = bundle_of(bob, 3);
  // The value is taken by copy, so each case edits its own reply.
  auto edit = [](json::Value v, auto f) {
    f(*v.as_object());
    return v;
  };
  struct Case {
    const char* what;
    json::Value reply;
    PrekeyBundle expected;
  };
  const Case cases[] = {
      {"opk object", reply_of(with_opk), with_opk},
      {"no opk", reply_of(without), without},
      {"opk null", edit(reply_of(without), [](json::Object& o) { o["opk"] = nullptr; }), without},
      {"ik_ed25519 alias",
       edit(reply_of(without),
            [](json::Object& o) {
              // The copy has to come before the erase, which removes the value it reads.
              o["ik_ed25519"] = o["ik"];
              o.erase("ik");
            }),
       without},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = prekey_bundle_from_reply(c.reply);
    ASSERT_TRUE(b) << fmt_core_error(b.error());
    EXPECT_EQ(*b, c.expected);
  }
}

TEST_F(X3dhTest, RefusesBadReplies) {
  // Each object case below departs from this valid reply in one respect, so the error can only
  // come from that change. The one-time prekey id 4 returns in the last case's message.
  const json::Value good = reply_of(bundle_of(bob, 0, 4));
  auto edit = [&](auto f) {
    json::Value v = good;
    f(*v.as_object());
    return v;
  };
  struct Case {
    const char* what;
    json::Value reply;
    const char* display;
  };
  // The key lengths are one byte short: 63 for a 64-byte signature, 31 for a 32-byte key. Giving
  // ik under both of its names counts as a duplicate field, not as a choice between them.
  const Case cases[] = {
      {"array", json::Value::array({1}), "invalid format: 预密钥包不是 JSON 对象"},
      {"text", json::Value("x"), "invalid format: 预密钥包不是 JSON 对象"},
      {"ik and ik_ed25519", edit([](json::Object& o) { o["ik_ed25519"] = o["ik"]; }),
       "serialization failed: duplicate field `ik`"},
      {"no spk_sig", edit([](json::Object& o) { o.erase("spk_sig"); }),
       "serialization failed: missing field `spk_sig`"},
      {"short sig", edit([](json::Object& o) { o["spk_sig"] = base64_encode(Bytes(63)); }),
       "serialization failed: expected 64 bytes"},
      {"short spk", edit([](json::Object& o) { o["spk"] = base64_encode(Bytes(31)); }),
       "serialization failed: expected 32 bytes"},
      {"opk id without key", edit([](json::Object& o) {
         o["opk"] = json::Value::object({{"id", 4}});
       }),
       "invalid format: prekey bundle names opk_id 4 without its opk key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = prekey_bundle_from_reply(c.reply);
    ASSERT_FALSE(b);
    EXPECT_EQ(fmt_core_error(b.error()), c.display);
  }
}

TEST_F(X3dhTest, BothSidesAgreeWithAndWithoutOneTimePrekey) {
  for (std::optional<std::uint32_t> opk : {std::optional<std::uint32_t>(), std::optional(7u)}) {
    SCOPED_TRACE(opk ? "with opk" : "without opk");
    auto a = initiate_session(alice, bundle_of(bob, 2, opk));
    ASSERT_TRUE(a) << fmt_core_error(a.error());
    // The initiator keeps the header that tells Bob which prekeys were used; the checks below
    // compare it with the bundle, epoch 2 and id 7 or none.
    ASSERT_TRUE(a->pending_initial);
    EXPECT_EQ(a->pending_initial->opk_id, opk);
    EXPECT_EQ(a->pending_initial->ik, alice.ik());
    EXPECT_EQ(a->pending_initial->spk_epoch, 2u);

    SessionEnvelope first = seal(*a, "hello");
    auto b = accept_session(bob, first);
    ASSERT_TRUE(b) << fmt_core_error(b.error());
    EXPECT_EQ(b->ad, a->ad);
    EXPECT_EQ(b->ad, session_ad(alice.ik(), bob.ik()));
    EXPECT_EQ(b->sas_material, a->sas_material);
    EXPECT_EQ(b->sas_material.size(), 128u);
    EXPECT_EQ(safety_code(b->sas_material), safety_code(a->sas_material));
    EXPECT_FALSE(b->pending_initial);
    EXPECT_EQ(open(*b, first), "hello");
    // A reply in the other direction shows that the accepted session can send as well as receive.
    EXPECT_EQ(open(*a, seal(*b, "back")), "back");
  }
}

TEST_F(X3dhTest, WrongPrekeysShowAsFailedFirstMessage) {
  struct Case {
    const char* what;
    std::uint32_t header_epoch;
    std::optional<std::uint32_t> header_opk;
  };
  // The bundle used below has epoch 0 and one-time prekey 5, so each row misstates one of the two:
  // epoch 1 for 0, id 6 for 5, or no id at all.
  const Case cases[] = {{"other epoch", 1, 5}, {"other opk", 0, 6}, {"no opk", 0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session a = *initiate_session(alice, bundle_of(bob, 0, 5));
    SessionEnvelope first = seal(a, "hello");
    // The header is changed after sealing, so Alice's keys still come from the real prekeys while
    // Bob derives his from the altered header. accept_session cannot tell and succeeds; the
    // mismatch appears when the message is opened.
    auto& h = std::get<InitialEnvelope>(first).x3dh;
    h.spk_epoch = c.header_epoch;
    h.opk_id = c.header_opk;
    Session b = *accept_session(bob, first);
    EXPECT_EQ(open(b, first),
              "error: crypto operation failed: aead open failed: tampered or wrong key");
  }
}

TEST_F(X3dhTest, ReusedOneTimePrekeyIsAcceptedAgain) {
  Identity carol = identity_of(0xC3);
  // Both initiators use Bob's one-time prekey 9. The key is derived from his seed and the index,
  // so he can compute it again for Carol after Alice has used it.
  for (const Identity* initiator : {&alice, &carol}) {
    Session a = *initiate_session(*initiator, bundle_of(bob, 0, 9));
    SessionEnvelope first = seal(a, "hi");
    Session b = *accept_session(bob, first);
    EXPECT_EQ(open(b, first), "hi");
  }
}

TEST_F(X3dhTest, InitiateRefusesBadBundles) {
  PrekeyBundle good = bundle_of(bob, 0, 1);
  // f changes a copy, so good stays valid for the next case and for the checks after the loop.
  auto edit = [&](auto f) {
    PrekeyBundle b = good;
    f(b);
    return b;
  };
  const char* bad_ik =
      "crypto operation failed: invalid ik public key: signature error: Cannot decompress "
      "Edwards point";
  struct Case {
    const char* what;
    PrekeyBundle bundle;
    const char* display;
  };
  const Case cases[] = {
      // y = 2 gives an x^2 that has no square root.
      {"ik off the curve", edit([](PrekeyBundle& b) { b.ik = Key32{2}; }), bad_ik},
      {"spk signed by another key",
       edit([&](PrekeyBundle& b) { b.spk_sig = alice.signing_key.sign(b.spk); }),
       "crypto operation failed: SPK signature verification failed"},
      {"other spk", edit([&](PrekeyBundle& b) { b.spk = spk_public_for_epoch(bob.seed, 1); }),
       "crypto operation failed: SPK signature verification failed"},
      {"opk_id without opk", edit([](PrekeyBundle& b) { b.opk.reset(); }),
       "invalid format: prekey bundle names opk_id 1 without its opk key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = initiate_session(alice, c.bundle);
    ASSERT_FALSE(s);
    EXPECT_EQ(fmt_core_error(s.error()), c.display);
  }
  // The signature covers the key only, not the epoch; an opk without opk_id is consistent.
  EXPECT_TRUE(initiate_session(alice, edit([](PrekeyBundle& b) { b.spk_epoch = 42; })));
  // The opposite of the refused case above: the key stays but its id is gone, and the header Alice
  // will send then names no one-time prekey.
  PrekeyBundle key_only = edit([](PrekeyBundle& b) { b.opk_id.reset(); });
  auto s = initiate_session(alice, key_only);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->pending_initial->opk_id);
}

TEST(Ed25519PointDecoding, FollowsRfc8032) {
  // Builds a key that is zero except for the listed bytes. Index 0 is the lowest byte of y; index
  // 31 holds its highest bits and, in bit 0x80, the sign of x.
  auto key = [](std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
    Key32 k{};
    for (auto [i, b] : bytes) k[i] = b;
    return k;
  };
  Key32 p_itself;  // 2^255 - 19, little endian
  // 2^255 - 1 is all 0xFF bytes with 0x7F on top; taking away 18 more turns the low byte into 0xED
  // and borrows from no other byte.
  p_itself.fill(0xFF);
  p_itself[0] = 0xED;
  p_itself[31] = 0x7F;
  Key32 minus_one = p_itself;  // y = p - 1: x = 0
  minus_one[0] = 0xEC;
  struct Case {
    const char* what;
    Key32 encoded;
    bool valid;
  };
  // Zero has no negative, so an encoding with x = 0 and the sign bit set is refused, for y = 1 as
  // for y = p - 1. y = p is refused because y must be below p, although it equals 0 modulo p.
  const Case cases[] = {
      {"real key", identity_of(1).ik(), true},
      {"identity point", key({{0, 1}}), true},
      {"x = 0 with sign bit", key({{0, 1}, {31, 0x80}}), false},
      {"y = p - 1", minus_one, true},
      {"y = p - 1 with sign bit",
       [&] {
         Key32 k = minus_one;
         // Sets only the sign of x: the top byte goes from 0x7F to 0xFF and y stays p - 1.
         k[31] |= 0x80;
         return k;
       }(),
       false},
      {"y = p", p_itself, false},
      {"y = 2 (no root)", key({{0, 2}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ed25519_point_decodes(c.encoded), c.valid);
  }
}

TEST_F(X3dhTest, AcceptRefusesRegularEnvelope) {
  // An empty envelope is enough, because the refusal depends on its kind: a regular one has no key
  // agreement header to start from.
  auto s = accept_session(bob, RegularEnvelope{});
  ASSERT_FALSE(s);
  EXPECT_EQ(fmt_core_error(s.error()),
            "crypto operation failed: session must start with an Initial envelope");
}

}  // namespace
}  // namespace qv
