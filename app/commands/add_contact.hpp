// Making a peer account a contact: its prekey bundle from the node, a new session as
// initiator, the contact row and sealed session in the store, then its presence.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/node/node_link.hpp"
#include "app/runtime/context.hpp"
#include "app/runtime/responder.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

// The normalized id when it has the account id's form; else the "账号格式无效：" text.
Result<std::string, std::string> checked_account_id(const std::string& account_id);

// An account's prekey bundle from the node ("keypkg.get"), with the reply payload it was read
// from; only a bundle whose identity key gives the requested account id is taken. Fails with
// the request's text, "对方未在此节点注册" or a "密钥包格式无效：" text.
struct FetchedBundle {
  PrekeyBundle bundle;
  json::Value payload;
};
boost::asio::awaitable<Result<FetchedBundle, std::string>> fetch_bundle(NodeLinkPtr link,
                                                                        std::string account_id);

boost::asio::awaitable<Answer> add_contact(Context& ctx, std::string account_id,
                                           std::string nickname);

}  // namespace qv
