// hello/register/auth against a real node with real keys.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/session/x3dh.hpp"
#include "tests/relay/test_client.hpp"

namespace qv::relay::test {
namespace {

constexpr std::uint64_t T0 = 1'800'000'000'000;

// A 32-byte value that is no point of the curve, found once.
Key32 non_point() {
  Key32 k{};
  // Tries keys made of one repeated byte. The loop has no bound and relies on one of them failing
  // to decode; roughly half of all encodings do, as they have no matching x coordinate.
  for (std::uint8_t b = 2;; ++b) {
    k.fill(b);
    if (!ed25519_point_decodes(k)) return k;
  }
}

NodeConfig clocked(std::atomic<std::uint64_t>& clock) {
  NodeConfig config;
  // The clock is captured by reference, so the atomic must outlive every node built from this
  // configuration.
  config.clock = [&clock] { return clock.load(); };
  return config;
}

class Session : public testing::Test {
 protected:
  // The order of these members matters. The node reads the clock and the client needs the node's
  // port, so they are built in that order; destruction runs backwards and ends the client first
  // and the clock last.
  std::atomic<std::uint64_t> clock{T0};
  TestNode node{clocked(clock)};
  TestClient client{node.port()};
  TestAccount alice{1};
  TestAccount bob{2};

  // Sends a frame and returns the error it draws, checking on the way that the error refers to
  // this very frame. Any other reply gives an empty optional, which callers catch with ASSERT_TRUE
  // before reading the code or message.
  std::optional<ErrorPayload> refusal(const Frame& f) {
    auto e = error_of(client.request(f));
    if (e) {
      EXPECT_EQ(e->ref_mid, f.mid);
    }
    return e;
  }
  // Looks into the node's account store directly, under the mutex that guards it, because a
  // refusal message alone would not show whether something had been saved.
  bool registered(const std::string& account) {
    auto state = node.state();
    std::lock_guard lock(state->accounts_mutex);
    return state->accounts->get_account(account).has_value();
  }
  // Returns the device of the first connection listed, so it is meaningful only while the
  // fixture's client is the sole connection. Before a successful auth the result is empty.
  std::optional<std::string> device_of_connection() {
    for (const Connection& c : node.state()->all_connections()) return c->device();
    return std::nullopt;
  }
};

// Every case starts from a fresh valid payload and spoils it in one respect, so the message names
// the check that caught it. Where one change would trip an earlier check, the case repairs that
// part as well.
TEST_F(Session, RegisterRefusals) {
  struct Case {
    const char* name;
    std::function<void(RegisterPayload&)> change;
    const char* text;
  };
  const Case cases[] = {
      {"ik of 31 bytes", [](RegisterPayload& p) { p.ik = b64(Bytes(31, 7)); }, "bad ik"},
      {"ik not base64", [](RegisterPayload& p) { p.ik = "***"; }, "bad ik"},
      {"account id in lower case",
       [](RegisterPayload& p) {
         for (char& ch : p.account_id) ch = static_cast<char>(std::tolower(ch));
       },
       "account_id/ik mismatch"},
      {"ik no curve point",
       [](RegisterPayload& p) {
         Key32 k = non_point();
         p.ik = b64(k);
         // The id is recomputed from the bad key. Otherwise the payload would fail as a mismatch
         // between id and key, and the curve check would not be reached.
         p.account_id = short_key_code(k);
       },
       "bad ik"},
      {"spk signed by another key",
       [](RegisterPayload& p) { p.spk_sig = TestAccount(9).register_payload().spk_sig; },
       "spk sig invalid"},
      {"spk of 31 bytes", [](RegisterPayload& p) { p.spk = b64(Bytes(31, 1)); }, "spk sig invalid"},
      {"third device badly signed",
       [](RegisterPayload& p) {
         // Two correctly signed entries come before the one signed by account 3, so checking just
         // the first device would let this payload through.
         p.devices = {TestAccount(1).device_entry(), TestAccount(1).device_entry(),
                      TestAccount(3).device_entry()};
       },
       "device sig invalid"},
      {"101 one-time prekeys",
       [](RegisterPayload& p) { p.opk_batch.assign(101, p.opk_batch[0]); },
       "bad register payload"},
      {"101 devices", [](RegisterPayload& p) { p.devices.assign(101, p.devices[0]); },
       "bad register payload"},
      {"ikdh of 31 bytes", [](RegisterPayload& p) { p.ikdh = b64(Bytes(31, 2)); },
       "bad register payload"},
      {"one-time prekey not base64", [](RegisterPayload& p) { p.opk_batch[0].key = "@@"; },
       "bad register payload"},
      {"signature of 63 bytes", [](RegisterPayload& p) { p.devices[0].sig = b64(Bytes(63, 0)); },
       "device sig invalid"},
      {"device id of another key, signed",
       [](RegisterPayload& p) {
         // Alice lists Bob's device id under her own device key and signs it.
         TestAccount a(1);
         DeviceEntry d{TestAccount(2).device_id(), a.ek(), ""};
         // The signature covers id and key together and is genuine, so it verifies. The refusal
         // has to come from comparing the id with the fingerprint of the key.
         d.sig = b64(a.ik.sign(crypto::view_of(device_signed_text(d.device_id, d.ek))));
         p.devices = {d};
       },
       "device_id/ek mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterPayload p = alice.register_payload();
    c.change(p);
    auto e = refusal(TestAccount::register_frame(p));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ErrorCode::E_AUTH);
    EXPECT_EQ(e->msg, c.text);
    // Checked after every case, so a payload that fails late, such as at its third device, must
    // not leave a partly saved account behind.
    EXPECT_FALSE(registered(alice.account_id()));
  }

  // Payloads of the wrong shape: plain text instead of an object, then an object with most members
  // absent. The frame after the loop has no payload at all, and all three draw the same message.
  for (json::Value bad : {json::Value("text"), json::Value::object({{"account_id", "X"}})}) {
    auto e = refusal(frame_with_payload(new_frame(FrameKind::Register), bad));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg, "bad register payload");
  }
  auto e = refusal(new_frame(FrameKind::Register));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "bad register payload");
}

TEST_F(Session, RegisterTwiceMerges) {
  RegisterPayload first = alice.register_payload();
  // The first registration carries no devices and the second carries one. The final count of 1
  // shows that a repeated registration adds devices to the existing account.
  first.devices.clear();
  Frame f1 = TestAccount::register_frame(first);
  EXPECT_TRUE(is_delivered_ack(client.request(f1), f1.mid));
  Frame f2 = alice.register_frame();
  EXPECT_TRUE(is_delivered_ack(client.request(f2), f2.mid));
  auto state = node.state();
  std::lock_guard lock(state->accounts_mutex);
  EXPECT_EQ(state->accounts->get_account(alice.account_id())->devices.size(), 1u);
}

// Everything keypkg.get hands out for the account.
json::Value bundle_of(TestClient& c, const std::string& account_id) {
  // This request is not a pure read: it hands out a one-time prekey and uses it up. The "opk_left"
  // in the reply already excludes that key, so each call lowers the number seen by the next.
  auto reply = c.request(
      frame_with_payload(new_frame(FrameKind::KeypkgGet), keypkg_get_payload(account_id)));
  return reply && reply->payload ? *reply->payload : json::Value();
}

// A stranger who replays the account's public keys with its own ikdh and prekeys is answered as
// before but changes nothing; the owner's own connection, once authenticated, does change them.
TEST_F(Session, OnlyTheOwnersConnectionChangesKeys) {
  Frame reg = alice.register_frame();
  ASSERT_TRUE(is_delivered_ack(client.request(reg), reg.mid));

  RegisterPayload replay = alice.register_payload();
  replay.ikdh = b64(x25519_public_of(key_from_byte(0x66, 1)));
  replay.opk_batch = {OpkEntry{1, b64(x25519_public_of(key_from_byte(0x66, 2)))},
                      OpkEntry{2, b64(x25519_public_of(key_from_byte(0x66, 3)))}};
  TestClient stranger(node.port());
  Frame bad = TestAccount::register_frame(replay);
  // The stranger gets the usual acknowledgement, so success has to be judged from the stored keys,
  // not from this reply.
  ASSERT_TRUE(is_delivered_ack(stranger.request(bad), bad.mid));
  json::Value got = bundle_of(stranger, alice.account_id());
  const RegisterPayload own = alice.register_payload();
  EXPECT_EQ(got.get_string("ikdh"), own.ikdh);
  ASSERT_TRUE(got.find("opk"));
  EXPECT_EQ(got.find("opk")->get_string("key"), own.opk_batch[0].key);
  // Alice registered a single one-time prekey, and the request above has just consumed it. Had the
  // stranger's two prekeys been stored too, the number left would not be 0.
  EXPECT_EQ(got.find("opk_left")->as_u64(), std::optional<std::uint64_t>(0));

  // The owner's connection registers again after its auth: the new keys apply.
  Frame auth = alice.auth_frame(node.fp(), T0);
  // Authentication belongs to the connection: this is the fixture's client, while the stranger
  // stays unauthenticated and merely fetches the result.
  ASSERT_TRUE(is_delivered_ack(client.request(auth), auth.mid));
  Frame mine = TestAccount::register_frame(replay);
  ASSERT_TRUE(is_delivered_ack(client.request(mine), mine.mid));
  got = bundle_of(stranger, alice.account_id());
  EXPECT_EQ(got.get_string("ikdh"), replay.ikdh);
  // The owner's two new prekeys are in place and this request has taken one of them, which leaves
  // 1.
  EXPECT_EQ(got.find("opk_left")->as_u64(), std::optional<std::uint64_t>(1));
}

TEST_F(Session, AccountDeviceLimitAcrossRegistrations) {
  RegisterPayload p = alice.register_payload();
  // Builds a device whose key is derived from n, so different numbers give different devices and
  // the same number gives the same one. All are signed with Alice's identity key and would pass
  // the signature checks.
  auto entry = [&](std::uint8_t n) {
    SigningKey d = signing_key_from_seed(key_from_byte(n, 9));
    std::string id = key_fingerprint_hex(d.public_key), ek = b64(d.public_key);
    return DeviceEntry{id, ek, b64(alice.ik.sign(crypto::view_of(device_signed_text(id, ek))))};
  };
  p.devices.clear();
  for (int i = 0; i < 100; ++i) p.devices.push_back(entry(static_cast<std::uint8_t>(i)));
  Frame full = TestAccount::register_frame(p);
  ASSERT_TRUE(is_delivered_ack(client.request(full), full.mid));
  // The same 100 again are no new devices; one more is refused.
  Frame same = TestAccount::register_frame(p);
  // The limit counts distinct devices. Adding the list lengths would give 200 here and refuse a
  // harmless repeat.
  ASSERT_TRUE(is_delivered_ack(client.request(same), same.mid));
  // The number 200 lies outside 0 to 99, so this device is new. The list itself has one entry,
  // which means that the refusal comes from the account's total reaching 101.
  p.devices = {entry(200)};
  auto e = refusal(TestAccount::register_frame(p));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "bad register payload");
}

TEST_F(Session, AuthRefusals) {
  Frame reg = alice.register_frame();
  ASSERT_TRUE(is_delivered_ack(client.request(reg), reg.mid));
  RegisterPayload no_devices = bob.register_payload();
  // Bob's account exists but lists no device, which makes his otherwise correct auth frame fail
  // with E_NOUSER and not with a signature error.
  no_devices.devices.clear();
  Frame reg_b = TestAccount::register_frame(no_devices);
  ASSERT_TRUE(is_delivered_ack(client.request(reg_b), reg_b.mid));

  struct Case {
    const char* name;
    // A function rather than a finished frame, so the frame is built when its case runs. The
    // lambdas hold fp by reference, and it stays alive for the whole loop.
    std::function<Frame()> frame;
    ErrorCode code;
    const char* text;
  };
  const std::string fp = node.fp();
  // The two time cases lie 1 ms outside the window of 300000 ms on either side;
  // AuthWindowEdgesAndReplay covers the last accepted values. The signed text includes the node's
  // fingerprint, so a signature made with another value in its place fails.
  const Case cases[] = {
      {"no payload", [] { return new_frame(FrameKind::Auth); }, ErrorCode::E_AUTH,
       "bad auth payload"},
      {"payload without sig",
       [] {
         return frame_with_payload(
             new_frame(FrameKind::Auth),
             json::Value::object({{"device_id", "d"}, {"ts", 1}, {"nonce", "n"}}));
       },
       ErrorCode::E_AUTH, "bad auth payload"},
      {"300001 ms behind", [&] { return alice.auth_frame(fp, T0 - 300001); }, ErrorCode::E_AUTH,
       "auth ts out of window"},
      {"300001 ms ahead", [&] { return alice.auth_frame(fp, T0 + 300001); }, ErrorCode::E_AUTH,
       "auth ts out of window"},
      {"device of an account without devices", [&] { return bob.auth_frame(fp, T0); },
       ErrorCode::E_NOUSER, "unknown device"},
      {"signature over the device id instead of the node",
       [&] { return alice.auth_frame(alice.device_id(), T0); }, ErrorCode::E_AUTH,
       "auth sig invalid"},
      {"signature of another device",
       [&] {
         AuthPayload a = alice.auth_payload(fp, T0);
         // Bob's signature is made for the same node and time but with his own key, so it cannot
         // verify against Alice's registered device.
         a.sig = bob.auth_payload(fp, T0).sig;
         return TestAccount::auth_frame(a);
       },
       ErrorCode::E_AUTH, "auth sig invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = refusal(c.frame());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->msg, c.text);
    // All cases share one connection. A refused attempt must not attach a device to it, or later
    // cases would start out authenticated.
    EXPECT_EQ(device_of_connection(), std::nullopt);
  }
}

TEST_F(Session, AuthWindowEdgesAndReplay) {
  Frame reg = alice.register_frame();
  ASSERT_TRUE(is_delivered_ack(client.request(reg), reg.mid));
  // Both edges are inclusive. The second pass authenticates a connection that already has a
  // device, which is allowed and gives the same device again.
  for (std::uint64_t ts : {T0 - 300000, T0 + 300000}) {
    Frame auth = alice.auth_frame(node.fp(), ts);
    EXPECT_TRUE(is_delivered_ack(client.request(auth), auth.mid)) << ts;
  }
  EXPECT_EQ(device_of_connection(), alice.device_id());

  Frame auth = alice.auth_frame(node.fp(), T0);
  ASSERT_TRUE(is_delivered_ack(client.request(auth), auth.mid));
  Frame again = auth;
  // A new mid makes this a different frame with the same auth payload. The refusal must therefore
  // come from the remembered nonce, even though the signature and time are still valid.
  again.mid = new_mid();
  auto e = refusal(again);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->msg, "auth nonce replayed");
  // The same device with a new nonce is accepted again.
  Frame fresh = alice.auth_frame(node.fp(), T0 + 1);
  EXPECT_TRUE(is_delivered_ack(client.request(fresh), fresh.mid));
}

}  // namespace
}  // namespace qv::relay::test
