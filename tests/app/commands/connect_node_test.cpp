// connect_node against a scripted node (what goes on the wire, and the node's refusals) and
// against real home nodes on 127.0.0.1 (a second connection, the close of either, and an
// unlock of another account).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/commands/connect_node.hpp"
#include "app/platform/files.hpp"
#include "app/state/local_store.hpp"
#include "app/store/rows.hpp"
#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "core/identity/identity_file.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/payloads.hpp"
#include "core/session/envelope.hpp"
#include "core/session/x3dh.hpp"
#include "tests/app/node/fake_node.hpp"
#include "tests/app/store/store_fixture.hpp"
#include "tests/app/support/node_fixture.hpp"
#include "tests/core/session_peers.hpp"

namespace qv::testing {
namespace {

using test::FakeNode;
using test::FakePeer;
using test::Mailbox;

const std::string kFakeFp = "0a1b2c3d4e5f6a7b";

// A node that answers the hello, and register and auth as told, and passes on every frame it
// reads (empty once the client has closed).
struct ScriptedNode {
  explicit ScriptedNode(FrameKind register_reply = FrameKind::Ack, FrameKind auth_reply = FrameKind::Ack)
      : node([this, register_reply, auth_reply](FakePeer& p) {
          while (auto f = p.read_frame()) {
            if (f->kind == FrameKind::Hello) p.hello_reply(*f, kFakeFp);
            if (f->kind == FrameKind::Register) p.send(reply(*f, register_reply));
            if (f->kind == FrameKind::Auth) p.send(reply(*f, auth_reply));
            if (f->kind == FrameKind::StoreSet) p.send(reply(*f, FrameKind::Err));
            frames.put(std::move(*f));
          }
          frames.put(std::nullopt);
        }) {}
  static Frame reply(const Frame& request, FrameKind kind) {
    json::Value payload = kind == FrameKind::Ack ? json::Value::object({{"status", "delivered"}})
                                                 : json::Value::object({{"code", "E_AUTH"}, {"msg", "no"}});
    return FakePeer::reply_to(request, kind, std::move(payload));
  }
  FrameKind next_kind() {
    auto f = frames.take();
    return f && *f ? (*f)->kind : FrameKind::Err;
  }
  Mailbox<std::optional<Frame>> frames;
  FakeNode node;
};

class ConnectNode : public NodeBackend {
 protected:
  // `peer` becomes a contact of the unlocked identity `own`, with a session `own` started;
  // both saved, and with `persisted` written out to the store's file too.
  void add_contact_with_session(const Identity& own, const Identity& peer, const std::string& peer_id,
                                bool persisted) {
    auto started = initiate_session(own, bundle_of(peer));
    ASSERT_TRUE(started.ok());
    std::lock_guard identity_lock(app().unlocked_identity.mutex);
    std::lock_guard db_lock(app().db.mutex);
    auto& u = *app().unlocked_identity.value;
    ASSERT_TRUE(db::upsert_contact(*app().db.value, peer_id, "bob").ok());
    ASSERT_TRUE(db::save_session(*app().db.value, peer_id, u.db_key.span(), *started).ok());
    if (persisted) {
      ASSERT_TRUE(db::persist_store(*app().db.value).ok());
    }
    u.sessions.emplace(peer_id, std::move(started).value());
  }
};

TEST_F(ConnectNode, GreetsTheNodeInOrderWithSignedPayloads) {
  const std::string account = unlock_new_identity("alice");
  ScriptedNode scripted;
  Answer a = connect(scripted.node.url(), kFakeFp);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->get_string("node_fp"), kFakeFp);
  EXPECT_EQ(conn_events(), std::vector<bool>{true});  // emitted before the answer

  std::string device_id;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    device_id = key_fingerprint_hex(app().unlocked_identity.value->device_key.public_key);
  }
  std::vector<Frame> sent;
  for (int i = 0; i < 5; ++i) {
    auto f = scripted.frames.take();
    ASSERT_TRUE(f && *f);
    sent.push_back(**f);
  }
  ASSERT_EQ(sent[0].kind, FrameKind::Hello);
  ASSERT_EQ(sent[1].kind, FrameKind::Register);
  auto reg = register_payload_from_json(*sent[1].payload);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->account_id, account);
  EXPECT_EQ(reg->nickname_hash, hex_encode(crypto::sha256(crypto::view_of("alice")).data(), 8));
  EXPECT_EQ(reg->spk_epoch, 0u);
  ASSERT_EQ(reg->opk_batch.size(), 25u);
  for (std::uint32_t i = 0; i < 25; ++i) EXPECT_EQ(reg->opk_batch[i].id, i);
  ASSERT_EQ(reg->devices.size(), 1u);
  const DeviceEntry& dev = reg->devices[0];
  EXPECT_EQ(dev.device_id, device_id);
  auto ik = base64_decode(reg->ik);
  auto ek = base64_decode(dev.ek);
  auto dev_sig = base64_decode(dev.sig);
  auto spk = base64_decode(reg->spk);
  auto spk_sig = base64_decode(reg->spk_sig);
  ASSERT_TRUE(ik.ok() && ek.ok() && dev_sig.ok() && spk.ok() && spk_sig.ok());
  ASSERT_EQ(ik->size(), 32u);
  ASSERT_EQ(ek->size(), 32u);
  ASSERT_EQ(dev_sig->size(), 64u);
  ASSERT_EQ(spk_sig->size(), 64u);
  const crypto::Key32View ik_view(ik->data(), 32);
  EXPECT_TRUE(crypto::ed25519_verify(ik_view, crypto::view_of(device_signed_text(dev.device_id, dev.ek)),
                                     crypto::Sig64View(dev_sig->data(), 64)));
  EXPECT_TRUE(crypto::ed25519_verify(ik_view, *spk, crypto::Sig64View(spk_sig->data(), 64)));

  ASSERT_EQ(sent[2].kind, FrameKind::Auth);
  auto auth = auth_payload_from_json(*sent[2].payload);
  ASSERT_TRUE(auth.ok());
  EXPECT_EQ(auth->device_id, device_id);
  EXPECT_EQ(auth->nonce, auth_nonce(auth->ts, device_id));
  auto auth_sig = base64_decode(auth->sig);
  ASSERT_TRUE(auth_sig.ok() && auth_sig->size() == 64u);
  EXPECT_TRUE(crypto::ed25519_verify(crypto::Key32View(ek->data(), 32),
                                     crypto::view_of(auth_signed_text(kFakeFp, auth->ts, auth->nonce)),
                                     crypto::Sig64View(auth_sig->data(), 64)));

  ASSERT_EQ(sent[3].kind, FrameKind::PresenceSub);
  EXPECT_EQ(*sent[3].payload, presence_sub_payload({account}));
  ASSERT_EQ(sent[4].kind, FrameKind::Pull);
  EXPECT_FALSE(sent[4].payload);
  for (const Frame& f : sent) {
    EXPECT_FALSE(f.from);
    EXPECT_FALSE(f.to);
  }

  // With no sessions nothing else was sent: the next frame is the one queued now.
  Answer refused = call("store_enable", json::Value::object({{"enabled", true}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "节点拒绝设置暂存开关");
  EXPECT_EQ(scripted.next_kind(), FrameKind::StoreSet);
}

// Every contact with a session hears the nickname, sealed on that session, which is saved
// before the frame leaves: after the identity is unlocked again, the next message continues
// the ratchet where the announcement left it.
TEST_F(ConnectNode, AnnouncesTheNicknameOnEverySessionAndSavesIt) {
  const std::string own = unlock_new_identity("gina");
  Identity gina;
  std::string device_id;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    gina = app().unlocked_identity.value->identity.copy();
    device_id = key_fingerprint_hex(app().unlocked_identity.value->device_key.public_key);
  }
  const Identity bob = identity_of(0x42);
  const std::string bob_id = short_key_code(bob.ik());
  ASSERT_NO_FATAL_FAILURE(add_contact_with_session(gina, bob, bob_id, false));

  ScriptedNode scripted;
  ASSERT_TRUE(connect(scripted.node.url()).ok());
  for (FrameKind k : {FrameKind::Hello, FrameKind::Register, FrameKind::Auth, FrameKind::PresenceSub, FrameKind::Pull})
    EXPECT_EQ(scripted.next_kind(), k);
  auto msg = scripted.frames.take();
  ASSERT_TRUE(msg && *msg);
  ASSERT_EQ((*msg)->kind, FrameKind::Msg);
  EXPECT_EQ((*msg)->from, device_id);
  EXPECT_EQ((*msg)->to, "acct:" + bob_id);
  EXPECT_TRUE((*msg)->store) << "an offline contact that stores still gets the nickname";
  auto envelope = envelope_from_msg_payload((*msg)->payload);
  ASSERT_TRUE(envelope.ok());
  auto bob_session = accept_session(bob, *envelope);
  ASSERT_TRUE(bob_session.ok());
  auto plain = ratchet_decrypt(*bob_session, *envelope);
  ASSERT_TRUE(plain.ok());
  auto profile = parse_app_message(*plain);
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->type, AppMessageType::SysProfile);
  EXPECT_EQ(profile->body, json::Value::object({{"nickname", "gina"}}));
  auto contacts = scripted.frames.take();
  ASSERT_TRUE(contacts && *contacts);
  EXPECT_EQ((*contacts)->kind, FrameKind::PresenceSub);
  EXPECT_EQ(*(*contacts)->payload, presence_sub_payload({bob_id}));

  // Unlocked again, the identity's sessions come from the store.
  ASSERT_TRUE(import_identity("gina").ok());
  SessionEnvelope next;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    next = seal(app().unlocked_identity.value->sessions.at(bob_id), "next");
  }
  EXPECT_EQ(open(*bob_session, next), "next");
  EXPECT_EQ(own, short_key_code(gina.ik()));
}

// With saves failing, no announcement leaves: the session that sealed it is not on disk, and
// after a restart the same header would be sealed again. Once saves work, the next connect
// announces on the stored session.
TEST_F(ConnectNode, NoAnnouncementLeavesWhenItsSessionIsNotSaved) {
  unlock_new_identity("hana");
  Identity hana;
  {
    std::lock_guard lock(app().unlocked_identity.mutex);
    hana = app().unlocked_identity.value->identity.copy();
  }
  const Identity bob = identity_of(0x43);
  const std::string bob_id = short_key_code(bob.ik());
  ASSERT_NO_FATAL_FAILURE(add_contact_with_session(hana, bob, bob_id, true));
  auto full = std::make_optional<qv::testing::FullDisk>();
  ::testing::internal::CaptureStderr();
  {
    ScriptedNode scripted;
    ASSERT_TRUE(connect(scripted.node.url()).ok());
    for (FrameKind k : {FrameKind::Hello, FrameKind::Register, FrameKind::Auth,
                        FrameKind::PresenceSub, FrameKind::Pull})
      EXPECT_EQ(scripted.next_kind(), k);
    EXPECT_EQ(scripted.next_kind(), FrameKind::PresenceSub) << "no announcement before it";
    back_.reset();  // a restart while the disk is full
  }
  ::testing::internal::GetCapturedStderr();
  full.reset();
  back_ = make_backend("quorvel");
  ASSERT_TRUE(call("unlock_local", json::Value::object({{"password", kPassword}})).ok());
  ScriptedNode scripted;
  ASSERT_TRUE(connect(scripted.node.url()).ok());
  for (FrameKind k : {FrameKind::Hello, FrameKind::Register, FrameKind::Auth,
                      FrameKind::PresenceSub, FrameKind::Pull})
    EXPECT_EQ(scripted.next_kind(), k);
  auto msg = scripted.frames.take();
  ASSERT_TRUE(msg && *msg);
  ASSERT_EQ((*msg)->kind, FrameKind::Msg);
  auto envelope = envelope_from_msg_payload((*msg)->payload);
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(envelope_ratchet_header(*envelope).n, 0u) << "the first header of the session";
}

TEST_F(ConnectNode, RefusalsInstallNothingAndCloseTheConnection) {
  struct Case {
    const char* name;
    bool unlocked;
    FrameKind register_reply;
    FrameKind auth_reply;
    json::Value expected_fp;
    std::string error;
    std::vector<FrameKind> sent;  // what reached the node before the close
  };
  const Case cases[] = {
      {"no identity", false, FrameKind::Ack, FrameKind::Ack, nullptr, "身份未解锁", {FrameKind::Hello}},
      {"other fingerprint", true, FrameKind::Ack, FrameKind::Ack, "0A1B2C3D4E5F6A7B",
       "节点指纹不匹配：拒绝连接（请核对家庭节点）", {FrameKind::Hello}},
      {"register refused", true, FrameKind::Err, FrameKind::Ack, "", "节点拒绝注册",
       {FrameKind::Hello, FrameKind::Register}},
      {"auth refused", true, FrameKind::Ack, FrameKind::Err, nullptr,
       "节点拒绝认证（设备未授权或签名无效）", {FrameKind::Hello, FrameKind::Register, FrameKind::Auth}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = make_backend(std::string("case-") + c.name);
    std::swap(back, back_);
    if (c.unlocked) unlock_new_identity("bob");
    ScriptedNode scripted(c.register_reply, c.auth_reply);
    Answer a = connect(scripted.node.url(), c.expected_fp);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), c.error);
    for (FrameKind k : c.sent) EXPECT_EQ(scripted.next_kind(), k);
    auto end = scripted.frames.take();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end) << "the connection is closed, nothing more is sent";
    EXPECT_EQ(installed_token(), 0u);
    EXPECT_TRUE(conn_events().empty());
    std::swap(back, back_);
  }
}

using PingBox = Mailbox<Result<Frame, std::string>>;

boost::asio::awaitable<void> ping_task(RelayClient c, std::shared_ptr<PingBox> out) {
  std::vector<FrameKind> kinds{FrameKind::Pong};
  out->put(co_await relay_request(std::move(c), new_frame(FrameKind::Ping), std::move(kinds)));
}

// Runs a request on a copy of a connection; it fails once that connection's reader ended.
Answer ping_on(Headless& back, RelayClient client) {
  auto box = std::make_shared<PingBox>();
  boost::asio::co_spawn(back.context().io(), ping_task(std::move(client), box), boost::asio::detached);
  auto r = box->take(std::chrono::seconds(20));
  if (!r) return err(std::string("no answer"));
  if (!r->ok()) return err(r->error());
  return json::Value::object();
}

TEST_F(ConnectNode, OnlyTheInstalledConnectionGoesOffline) {
  unlock_new_identity("carol");
  auto first = std::make_unique<LoopbackNode>();
  auto second = std::make_unique<LoopbackNode>();
  ASSERT_TRUE(connect(first->url(), first->fp()).ok());
  std::optional<RelayClient> first_copy = installed_copy();
  ASSERT_TRUE(first_copy);
  Answer b = connect(second->url());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->get_string("node_fp"), second->fp());
  const std::uint64_t second_token = installed_token();
  EXPECT_NE(second_token, first_copy->token());

  // The first node goes away; once a request on its connection has failed, its close has
  // been handled, and the second connection is still the installed one.
  first.reset();
  EXPECT_FALSE(ping_on(*back_, *first_copy).ok());
  first_copy.reset();
  EXPECT_EQ(installed_token(), second_token);
  EXPECT_EQ(conn_events(), (std::vector<bool>{true, true}));
  Answer stored = call("store_enable", json::Value::object({{"enabled", true}}));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, json::Value::object({{"enabled", true}}));

  // The installed connection's node closes it: the slot empties, and the page hears it once.
  std::optional<RelayClient> second_copy = installed_copy();
  second.reset();
  EXPECT_FALSE(ping_on(*back_, *second_copy).ok());
  EXPECT_TRUE(wait_offline(1));
  EXPECT_EQ(installed_token(), 0u);
  EXPECT_EQ(conn_events(), (std::vector<bool>{true, true, false}));
  Answer none = call("store_enable", json::Value::object({{"enabled", false}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "节点未连接");
}

TEST_F(ConnectNode, UnlockingAnotherAccountEndsTheConnection) {
  LoopbackNode node;
  const std::string dave = unlock_new_identity("dave");
  ASSERT_TRUE(connect(node.url()).ok());
  const std::uint64_t dave_token = installed_token();

  // The same account unlocked again keeps its connection.
  ASSERT_TRUE(import_identity("dave").ok());
  EXPECT_EQ(installed_token(), dave_token);

  // Another account whose unlock fails here (this folder's store is dave's) changes nothing.
  auto other = make_backend("other");
  std::swap(other, back_);
  const std::string erin = unlock_new_identity("erin");
  std::swap(other, back_);
  ASSERT_NE(erin, dave);
  ASSERT_FALSE(import_identity("erin").ok());
  EXPECT_EQ(installed_token(), dave_token);
  EXPECT_EQ(conn_events(), std::vector<bool>{true});

  // Another account installed the way every unlock installs one: the connection that was
  // authenticated for dave ends, and the page is told.
  std::optional<RelayClient> dave_copy = installed_copy();
  auto text = platform::read_file(backup_of("erin"));
  ASSERT_TRUE(text.ok());
  auto file = open_identity_file(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()),
                                 kPassword);
  ASSERT_TRUE(file.ok());
  const auto before = unlocked_account_id(app());
  ASSERT_TRUE(db::open_local_store(app(), root_.path() / "erin-folder", file->seed.span(), file->nickname,
                                   file->created_at)
                  .ok());
  end_connection_of_previous_account(back_->context(), before);
  EXPECT_EQ(installed_token(), 0u);
  EXPECT_EQ(conn_events(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(ping_on(*back_, *dave_copy).ok());
  dave_copy.reset();
  EXPECT_EQ(conn_events(), (std::vector<bool>{true, false})) << "the closed connection reports nothing more";

  // Connecting again registers and authenticates erin (the node checks her signatures).
  Answer again = connect(node.url(), node.fp());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(conn_events(), (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace qv::testing
