#include "app/node/bundle.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/identity/keys.hpp"
#include "core/protocol/payloads.hpp"

namespace qv {

namespace asio = boost::asio;

namespace {

constexpr const char* kBadBundle = "密钥包格式无效：";

// The rewrites of the reply object: "ik_ed25519" for "ik", and "opk" {id, key} split in two.
json::Value rewritten_bundle(json::Value v) {
  json::Object& o = *v.as_object();
  if (!o.count("ik"))
    if (auto it = o.find("ik_ed25519"); it != o.end()) {
      json::Value ik = std::move(it->second);
      o.erase(it);
      o.emplace("ik", std::move(ik));
    }
  if (auto it = o.find("opk"); it != o.end() && it->second.is_object()) {
    json::Value opk = std::move(it->second);
    o.erase(it);
    if (const json::Value* id = opk.find("id")) o.emplace("opk_id", *id);
    if (const json::Value* key = opk.find("key")) o.emplace("opk", *key);
  }
  return v;
}

}  // namespace

asio::awaitable<Result<FetchedBundle, std::string>> fetch_bundle(NodeLinkPtr link,
                                                                 std::string account_id) {
  Frame get = new_frame(FrameKind::KeypkgGet);
  get.payload = keypkg_get_payload(account_id);
  std::vector<FrameKind> kinds{FrameKind::KeypkgGet, FrameKind::Err};
  auto reply = co_await link->request(std::move(get), std::move(kinds));
  if (!reply) co_return err(std::move(reply).error());
  if (!reply->payload) co_return err(std::string("密钥包响应为空"));
  if (reply->kind == FrameKind::Err) co_return err(std::string("对方未在此节点注册"));
  if (!reply->payload->is_object())
    co_return err(kBadBundle + fmt_core_error(CoreError::format("预密钥包不是 JSON 对象")));
  json::Value payload = rewritten_bundle(std::move(*reply->payload));
  auto bundle = prekey_bundle_from_reply(payload);
  if (!bundle) co_return err(kBadBundle + fmt_core_error(bundle.error()));
  // Replies of this kind are matched by kind alone, and a node may hand out anyone's keys:
  // only a bundle whose identity key gives the requested account id is used.
  auto named = payload.get_string("account_id");
  if (short_key_code(bundle->ik) != account_id || (named && *named != account_id))
    co_return err(kBadBundle + std::string("密钥属于另一个账号，不是 ") + account_id);
  co_return FetchedBundle{std::move(*bundle), std::move(payload)};
}

}  // namespace qv
