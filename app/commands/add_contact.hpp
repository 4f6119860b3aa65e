// Making a peer account a contact: its prekey bundle from the node, a new session as
// initiator, the contact row and sealed session in the store, then its presence.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/node/bundle.hpp"
#include "app/runtime/responder.hpp"
#include "app/state/context.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "core/session/x3dh.hpp"

namespace qv {

// The normalized id when it has the account id's form; else the "账号格式无效：" text.
Result<std::string, std::string> checked_account_id(const std::string& account_id);

boost::asio::awaitable<Answer> add_contact(Context& ctx, std::string account_id,
                                           std::string nickname);

}  // namespace qv
