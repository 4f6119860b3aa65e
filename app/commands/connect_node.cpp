#include "app/commands/connect_node.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include "app/messaging/event_builders.hpp"
#include "app/messaging/inbound.hpp"
#include "app/messaging/outbox.hpp"
#include "app/messaging/resends.hpp"
#include "app/state/relay_slot.hpp"
#include "app/store/rows.hpp"
#include "core/crypto/crypto.hpp"
#include "core/encoding.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/app_message.hpp"
#include "core/protocol/payloads.hpp"
#include "core/session/envelope.hpp"
#include "core/session/ratchet.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kRegisterOpkCount = 25;

// A new connection starts with no top-up batch in flight and nobody known to be online.
void new_connection_state(Context& ctx) {
  ctx.presence().clear();
  ctx.top_up().clear();
}

template <std::size_t N>
std::string b64(const std::array<std::uint8_t, N>& bytes) {
  return base64_encode(bytes);
}

// The register payload depends only on public keys, their signatures (Ed25519 signs
// deterministically) and the nickname, but deriving 25 one-time prekeys takes milliseconds;
// the payload of the last identity that connected is kept for the next connect.
json::Value register_payload_of(const UnlockedIdentity& u, const std::string& account_id,
                                const std::string& device_id) {
  static std::mutex mutex;
  static std::string cached_for;
  static json::Value cached;
  const std::string key = account_id + "/" + device_id + "/" + b64(u.identity.ik()) + "/" + u.nickname;
  {
    std::lock_guard lock(mutex);
    if (cached_for == key) return cached;
  }
  const Identity& id = u.identity;
  RegisterPayload reg;
  reg.account_id = account_id;
  auto nick_hash = crypto::sha256(crypto::view_of(u.nickname));
  reg.nickname_hash = hex_encode(nick_hash.data(), 8);
  reg.ik = b64(id.ik());
  reg.ikdh = b64(id.ikdh());
  reg.spk_epoch = 0;
  const Key32 spk = spk_public_for_epoch(id.seed, 0);
  reg.spk = b64(spk);
  reg.spk_sig = b64(id.signing_key.sign(spk));
  for (std::uint32_t i = 0; i < kRegisterOpkCount; ++i)
    reg.opk_batch.push_back(OpkEntry{i, b64(opk_public_for_index(id.seed, i))});
  const std::string ek = b64(u.device_key.public_key);
  reg.devices.push_back(DeviceEntry{
      device_id, ek, b64(id.signing_key.sign(crypto::view_of(device_signed_text(device_id, ek))))});
  json::Value payload = register_payload_to_json(reg);
  std::lock_guard lock(mutex);
  cached_for = key;
  cached = payload;
  return payload;
}

// The frames of the greeting, built under the identity lock and sent without it.
struct Greeting {
  std::string account_id;
  Frame register_frame;
  Frame auth_frame;
  Frame presence_frame;
};

Greeting build_greeting(const UnlockedIdentity& u, const std::string& node_fp) {
  const std::string account_id = own_account_id(u);
  const std::string device_id = own_device_id(u);

  AuthPayload auth;
  auth.device_id = device_id;
  auth.ts = now_ms();
  auth.nonce = auth_nonce(auth.ts, device_id);
  auth.sig = b64(u.device_key.sign(crypto::view_of(auth_signed_text(node_fp, auth.ts, auth.nonce))));

  return Greeting{
      account_id,
      frame_with_payload(new_frame(FrameKind::Register), register_payload_of(u, account_id, device_id)),
      frame_with_payload(new_frame(FrameKind::Auth), auth_payload_to_json(auth)),
      frame_with_payload(new_frame(FrameKind::PresenceSub), presence_sub_payload({account_id})),
  };
}

// Seals the nickname for every contact with a session through the outbox; a contact whose
// sealing or row fails gets no announcement (one line on standard error).
std::vector<Frame> seal_profiles(Context& ctx, UnlockedIdentity& u) {
  std::vector<Frame> frames;
  std::vector<std::string> ids;
  for (const auto& [id, session] : u.sessions) ids.push_back(id);
  for (const auto& id : ids) {
    AppMessage profile = new_app_message(AppMessageType::SysProfile,
                                         json::Value::object({{"nickname", u.nickname}}));
    auto sealed = seal_and_keep(ctx, u, Outgoing{id, profile, {}, {}, std::nullopt});
    if (!sealed) {
      std::fprintf(stderr, "[outbox] 昵称通知未封装：%s\n", sealed.error().c_str());
      continue;
    }
    frames.push_back(std::move(*sealed));
  }
  return frames;
}

bool holds(const Slot<std::shared_ptr<RelayClient>>& slot, std::uint64_t token) {
  return slot.value && *slot.value && (*slot.value)->token() == token;
}

}  // namespace

std::optional<std::string> unlocked_account_id(App& app) {
  std::lock_guard lock(app.unlocked_identity.mutex);
  if (!app.unlocked_identity.value) return std::nullopt;
  return own_account_id(*app.unlocked_identity.value);
}

asio::awaitable<Answer> connect_node(Context& ctx, std::string url,
                                     std::optional<std::string> expected_fp) {
  App& app = ctx.app;
  RelayConnectOptions options;
  options.token = new_connection_token();
  options.idle_timeout = ctx.settings.node_idle_timeout;
  const std::uint64_t token = options.token;
  auto connected = co_await relay_connect(
      ctx.io().get_executor(), std::move(url), std::move(expected_fp),
      [&ctx, token](Frame f) { on_relay_frame(ctx, token, std::move(f)); },
      [&ctx, token] { on_relay_closed(ctx, token); }, options);
  if (!connected) co_return err(std::move(connected).error());
  RelayClient client = std::move(connected).value();
  auto fail = [&](std::string text) -> Answer {
    client.close();
    return err(std::move(text));
  };

  std::optional<Greeting> greeting;
  {
    std::lock_guard lock(app.unlocked_identity.mutex);
    if (app.unlocked_identity.value) greeting = build_greeting(*app.unlocked_identity.value, client.node_fp);
  }
  if (!greeting) co_return fail(std::string(kIdentityLocked));
  const std::string account_id = greeting->account_id;

  auto registered = co_await request_ack(client, std::move(greeting->register_frame));
  if (!registered) co_return fail(std::move(registered).error());
  if (registered->kind != FrameKind::Ack) co_return fail("节点拒绝注册");
  auto authed = co_await request_ack(client, std::move(greeting->auth_frame));
  if (!authed) co_return fail(std::move(authed).error());
  if (authed->kind != FrameKind::Ack) co_return fail("节点拒绝认证（设备未授权或签名无效）");

  (void)send_frame(client, greeting->presence_frame);
  (void)send_frame(client, new_frame(FrameKind::Pull));

  // The connection is authenticated for account_id: should another account have been
  // unlocked meanwhile, its sessions must not travel on it.
  std::optional<std::vector<Frame>> profiles;
  {
    std::lock_guard lock(app.unlocked_identity.mutex);
    auto& u = app.unlocked_identity.value;
    if (u && own_account_id(*u) == account_id) profiles = seal_profiles(ctx, *u);
  }
  if (!profiles) co_return fail(std::string(kIdentityLocked));
  // Every announced session in one save; the frames leave only after it.
  if (!profiles->empty()) {
    auto sent = co_await send_after_save(ctx, link_of(client), std::move(*profiles));
    if (!sent) std::fprintf(stderr, "[outbox] 昵称通知未发送：%s\n", sent.error().c_str());
  }

  std::optional<std::vector<std::string>> contacts;
  {
    std::lock_guard lock(app.unlocked_identity.mutex);
    auto& u = app.unlocked_identity.value;
    if (u && own_account_id(*u) == account_id) {
      contacts.emplace();
      for (const auto& [id, session] : u->sessions) contacts->push_back(id);
    }
  }
  if (!contacts) co_return fail(std::string(kIdentityLocked));
  if (!contacts->empty())
    (void)send_frame(client, frame_with_payload(new_frame(FrameKind::PresenceSub), presence_sub_payload(*contacts)));

  // Whatever an earlier connection took and the node never answered for goes again on this one.
  requeue_unanswered_texts(ctx);

  // Installed while the identity is checked once more (identity before relay), so that an
  // unlock of another account either sees this connection and ends it, or is seen here.
  std::shared_ptr<RelayClient> replaced;
  bool installed = false;
  {
    std::lock_guard identity_lock(app.unlocked_identity.mutex);
    auto& u = app.unlocked_identity.value;
    if (u && own_account_id(*u) == account_id) {
      std::lock_guard relay_lock(app.relay.mutex);
      if (app.relay.value) replaced = std::move(*app.relay.value);
      app.relay.value = std::make_shared<RelayClient>(client);
      installed = true;
    }
  }
  replaced.reset();
  if (!installed) co_return fail(std::string(kIdentityLocked));
  new_connection_state(ctx);
  client.deliver_frames();
  ctx.events.emit(events::kConn, events::conn(true));
  co_return json::Value::object({{"node_fp", client.node_fp}});
}

void on_relay_frame(Context& ctx, std::uint64_t token, Frame frame) {
  std::optional<RelayClient> connection;
  {
    std::lock_guard lock(ctx.app.relay.mutex);
    if (holds(ctx.app.relay, token)) connection = **ctx.app.relay.value;
  }
  // The copy keeps the installed connection alive while its frame is handled.
  if (connection) handle_relay_frame(ctx, std::move(frame));
}

void on_relay_closed(Context& ctx, std::uint64_t token) {
  std::shared_ptr<RelayClient> ended;
  {
    std::lock_guard lock(ctx.app.relay.mutex);
    if (!holds(ctx.app.relay, token)) return;
    ended = std::move(*ctx.app.relay.value);
    ctx.app.relay.value.reset();
  }
  ended.reset();
  new_connection_state(ctx);
  requeue_unanswered_texts(ctx);
  ctx.events.emit(events::kConn, events::conn(false));
}

void end_connection_of_previous_account(Context& ctx, const std::optional<std::string>& before) {
  if (unlocked_account_id(ctx.app) == before) return;
  if (!close_installed_connection(ctx.app)) return;
  ctx.events.emit(events::kConn, events::conn(false));
}

}  // namespace qv
