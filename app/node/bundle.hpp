// Asking the node for an account's prekey bundle.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/node/node_link.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

// An account's prekey bundle from the node ("keypkg.get"), with the reply payload it was read
// from; only a bundle whose identity key gives the requested account id is taken. Fails with
// the request's text, "对方未在此节点注册" or a "密钥包格式无效：" text.
struct FetchedBundle {
  PrekeyBundle bundle;
  json::Value payload;
};
boost::asio::awaitable<Result<FetchedBundle, std::string>> fetch_bundle(NodeLinkPtr link,
                                                                        std::string account_id);

}  // namespace qv
