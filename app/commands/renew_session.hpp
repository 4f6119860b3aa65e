// A new session for a contact whose stored session is gone (the store found it stale after a
// damaged journal): made as add_contact makes the first one, from the contact's prekey bundle.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/node/node_link.hpp"
#include "app/state/context.hpp"
#include "core/result.hpp"

namespace qv {

// Succeeds once the contact has a session in memory and on disk. Fails with "会话不存在，请先添加对方"
// for an account that is not a contact with its session gone, with the bundle's text, or when
// the bundle's identity key is not the one pinned for the contact.
boost::asio::awaitable<Result<void, std::string>> renew_session(Context& ctx, NodeLinkPtr link,
                                                                std::string account_id);

}  // namespace qv
